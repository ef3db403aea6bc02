// The recording player's download: one file per run, saved into Downloads on the desktop or downloaded
// by the browser elsewhere.
import { browserDownload, desktopServices, recordingFileNames } from "../services/desktop";

// The shell's own saving, which the page's services hand out too.
const { saveFile } = desktopServices();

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
    if (saveFile) await saveFile(names[index], part.blob);
    else browserDownload(names[index], part.blob);
  }
}
