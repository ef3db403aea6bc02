// Reading what the page needs of a chosen file: its length from the media metadata, its bytes whole in
// memory, and a PUT of sealed bytes with upload progress.
import { LENGTH_READ_MS } from "./import";
import type { PutResult } from "./import";

/** The file's length in ms from an audio or video element's metadata; null when unknown within 5 s. */
export function readMediaLength(file: Blob, video: boolean): Promise<number | null> {
  return new Promise((resolve) => {
    const url = URL.createObjectURL(file);
    const element = document.createElement(video ? "video" : "audio");
    element.preload = "metadata";
    let done = false;
    const finish = (value: number | null) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      element.removeAttribute("src");
      element.load();
      URL.revokeObjectURL(url);
      resolve(value);
    };
    const timer = setTimeout(() => finish(null), LENGTH_READ_MS);
    element.onloadedmetadata = () =>
      finish(Number.isFinite(element.duration) ? Math.round(element.duration * 1000) : null);
    element.onerror = () => finish(null);
    element.src = url;
  });
}

export const readBytes = async (file: Blob): Promise<Uint8Array> => new Uint8Array(await file.arrayBuffer());

/** A PUT of the sealed bytes with progress; aborted by the signal; the sent bytes count as "files" traffic. */
export function putWithProgress(
  url: string,
  headers: Record<string, string>,
  body: Uint8Array,
  progress: (sent: number) => void,
  signal: AbortSignal,
  count: (bytes: number) => void,
): Promise<PutResult> {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("PUT", url);
    for (const [name, value] of Object.entries(headers)) request.setRequestHeader(name, value);
    request.upload.onprogress = (event) => progress(event.loaded);
    request.onload = () => {
      count(body.length);
      resolve({ status: request.status });
    };
    request.onerror = () => reject(new Error("the PUT failed"));
    request.onabort = () => reject(new Error("aborted"));
    signal.addEventListener("abort", () => request.abort(), { once: true });
    request.send(body as unknown as XMLHttpRequestBodyInit);
  });
}
