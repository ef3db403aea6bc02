// A recording and the recordings list read afresh after a change; the recording's panels share it.
import { cache } from "../services/host";

export const refreshRecording = (id: string) => {
  cache.invalidate(`recordings.get:${id}`);
  cache.invalidate("recordings.list");
};
