// The recording player's download: one file per run, saved into Downloads on the desktop or downloaded
// by the browser elsewhere.
import { host } from "../services/host";
import { browserDownload, recordingFileNames } from "../services/desktop";

export async function downloadRecording(
  title: string | null,
  parts: Array<{ blob: Blob }>,
  word = "Recording",
): Promise<void> {
  const names = recordingFileNames(
    title,
    parts.map((part) => part.blob.type),
    word,
  );
  for (const [index, part] of parts.entries()) {
    if (host.saveFile) await host.saveFile(names[index], part.blob);
    else browserDownload(names[index], part.blob);
  }
}
