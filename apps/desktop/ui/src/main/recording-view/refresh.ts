// A recording and the recordings list read afresh after a change; the recording's panels share it.
import type { QueryCache } from "../api/cache";

export const refreshRecording = (cache: QueryCache, id: string) => {
  cache.invalidate(`recordings.get:${id}`);
  cache.invalidate("recordings.list");
};
