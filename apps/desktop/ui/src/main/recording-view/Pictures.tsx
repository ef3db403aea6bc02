// The pictures and clips of a recording, opened on this computer.
import { useEffect, useState } from "react";
import { useServices } from "../services/context";
import { isRefusal } from "../api/refusal";
import { formatElapsed } from "../../recorder";
import type { Recording } from "../api/schemas";
import { saveOrDownload } from "../services/desktop";
import { useShell } from "../ui/common";
import { openPicture, pictureFileName, playbackKey, type OpenedPicture } from "./pictures";
import type { PlayerControl } from "../ui/player-control";

export function Pictures({ recording, player }: { recording: Recording; player: PlayerControl }) {
  const { client } = useServices();
  const [opened, setOpened] = useState<OpenedPicture[]>([]);
  const [failed, setFailed] = useState(0);
  const shell = useShell();
  const save = async ({ item, blob }: OpenedPicture) => {
    const name = pictureFileName(item, formatElapsed(item.atMs));
    try {
      const how = await saveOrDownload(name, blob);
      shell.note(how === "saved" ? `Saved ${name}` : "Downloaded");
    } catch (reason) {
      console.warn("[pictures] not saved", reason);
      shell.note(item.kind === "clip" ? "Couldn't open the clip" : "Couldn't take the picture");
    }
  };
  useEffect(() => {
    let live = true;
    const made: string[] = [];
    (async () => {
      const list = await client.pictures.list({ recordingId: recording.id });
      if (isRefusal(list) || list.items.length === 0 || !live) return;
      const key = await playbackKey(client, recording.id);
      if (!key) return;
      for (const item of list.items) {
        try {
          const picture = await openPicture(item, key, { client });
          if (picture.url.startsWith("blob:")) made.push(picture.url);
          if (live) setOpened((all) => [...all, picture]);
        } catch (error) {
          console.warn("a picture did not open:", error);
          if (live) setFailed((n) => n + 1);
        }
      }
    })().catch((error: unknown) => console.warn("pictures not read:", error));
    return () => {
      live = false;
      for (const url of made) URL.revokeObjectURL(url);
      setOpened([]);
      setFailed(0);
    };
  }, [recording.id, client]);
  if (opened.length === 0 && failed === 0) return null;
  return (
    <section data-section="pictures" className="flex flex-col gap-2">
      <h2 className="text-summary font-semibold text-fg">Pictures and clips</h2>
      <div className="flex flex-wrap gap-3">
        {opened.map((picture) => {
          const { item, url } = picture;
          return (
            <figure key={item.id} data-picture={item.kind} className="flex w-48 flex-col gap-1">
              {item.kind === "picture" ? (
                <img
                  src={url}
                  alt={item.summaryPoint ?? "Picture"}
                  width={item.width}
                  height={item.height}
                  className="h-auto w-full rounded"
                />
              ) : (
                <video src={url} controls width={item.width} height={item.height} className="h-auto w-full rounded" />
              )}
              <figcaption className="text-meta text-soft">
                <button type="button" className="underline" onClick={() => player.seek({ fromMs: item.atMs })}>
                  {formatElapsed(item.atMs)}
                </button>
                {item.summaryPoint && <span dir="auto"> · {item.summaryPoint}</span>}
                {" · "}
                <button type="button" className="underline" onClick={() => void save(picture)}>
                  Save
                </button>
              </figcaption>
            </figure>
          );
        })}
      </div>
      {failed > 0 && (
        <p className="text-meta text-soft">
          {failed === 1 ? "One of them couldn't be opened." : `${failed} of them couldn't be opened.`}
        </p>
      )}
    </section>
  );
}
