// React bindings of the page's stores.
import { useEffect, useSyncExternalStore } from "react";
import { useServices } from "./context";
import { parseRoute } from "./router";
import { subscribeSettings, themeChoice, textSize } from "../store/settings";
import type { EntryState } from "../api/cache";

export const usePathname = () => {
  const { router } = useServices();
  return useSyncExternalStore(
    (l) => router.subscribe(l),
    () => router.path,
  );
};
export const useRoute = () => parseRoute(usePathname());
export const useTheme = () => useSyncExternalStore(subscribeSettings, themeChoice);
export const useTextSize = () => useSyncExternalStore(subscribeSettings, textSize);

/** The cache entry of `key`, loaded with `reader` when the key is first shown. */
export function useQuery<T>(key: string, reader: () => Promise<T>, pollMs?: number): EntryState<T> {
  const { cache } = useServices();
  const state = useSyncExternalStore(
    (listener) => cache.subscribe(key, listener),
    () => cache.get<T>(key),
  );
  useEffect(() => {
    void cache.load(key, reader);
    return pollMs ? cache.poll(key, pollMs) : undefined;
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the reader may be a new function each render; the key names the call
  }, [key, pollMs]);
  return state;
}
