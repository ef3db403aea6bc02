// Opening a recording's pictures and clips: each sealed with the recording's key under its own
// identity. Pictures are shown through data: addresses (the page's policy admits no object address for
// images); clips through object addresses, which the policy admits for media.
import { isRefusal } from "../api/refusal";
import { api, type Picture, type ServiceClient } from "../api/schemas";
import { fromBase64, open, toBase64 } from "../sealed/sealed";
import { meter, type Category } from "../store/meter";

export interface OpenedPicture {
  item: Picture;
  /** A data: address for a picture, an object address for a clip. */
  url: string;
  /** The opened bytes, for saving. */
  blob: Blob;
}

export interface PictureDeps {
  client: ServiceClient;
  fetch?: typeof fetch;
  /** Counts traffic in the network-use meter (the page's meter unless given). */
  count?: (category: Category, up: number, down: number) => void;
  makeUrl?: (blob: Blob) => string;
}

/** The key the recording's objects open with, or null when the service gives none. */
export async function playbackKey(client: ServiceClient, id: string): Promise<Uint8Array | null> {
  const answer = await client.recordings.playbackKey({ id });
  if (isRefusal(answer)) return null;
  return fromBase64(api.recordings.playbackKey.answer.parse(answer).key);
}

/** Fetches and opens one picture or clip; throws when it does not open as exactly that item. */
export async function openPicture(item: Picture, dataKey: Uint8Array, deps: PictureDeps): Promise<OpenedPicture> {
  const doFetch = deps.fetch ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
  const response = await doFetch(item.url);
  if (response.status < 200 || response.status > 299) throw new Error(`picture: status ${response.status}`);
  const bytes = new Uint8Array(await response.arrayBuffer());
  // Pictures and clips are parts of the recording, not its playback.
  (deps.count ?? ((category, up, down) => meter.count(category, up, down)))("recordings", 0, bytes.length);
  const { plaintext } = await open(bytes, dataKey, {
    recordingId: item.recordingId,
    deviceId: item.id,
    run: 0,
    seq: 0,
  });
  const blob = new Blob([plaintext as BlobPart], { type: item.mime });
  if (item.kind === "picture") return { item, url: `data:${item.mime};base64,${toBase64(plaintext)}`, blob };
  const makeUrl = deps.makeUrl ?? ((made) => URL.createObjectURL(made));
  return { item, url: makeUrl(blob), blob };
}

const PICTURE_EXTENSIONS: Record<Picture["mime"], string> = {
  "image/webp": "webp",
  "image/jpeg": "jpg",
  "video/mp4": "mp4",
  "video/webm": "webm",
};

/** The name a picture or clip is saved under: its caption with every ":" as "-", then its type's extension. */
export function pictureFileName(item: Pick<Picture, "kind" | "mime">, time: string): string {
  const caption = item.kind === "picture" ? `Picture at ${time}` : `Clip from ${time}`;
  return `${caption.replaceAll(":", "-")}.${PICTURE_EXTENSIONS[item.mime]}`;
}
