// Typing by voice into a text field: a dictate button beside the field, the words shown in the field as
// they are said (the tentative tail included), and the end's reason as a message.
import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { Microphone, Stop } from "@phosphor-icons/react";
import { IconButton } from "../../recorder";
import { SPEECH_URL, hasService } from "../api/config";
import { useServices } from "../services/context";
import { isRecording } from "./driver";
import { installWebSocketMeter } from "../store/websocket-meter";
import { Dictation, MicrophoneSource, joinDictated } from "../live/dictation";

/** Dictation into a field whose text is `value`; `onChange` gets the text with the dictated words after it. */
export function useDictation(value: string, onChange: (text: string) => void) {
  const { client } = useServices();
  const base = useRef(value);
  const change = useRef(onChange);
  change.current = onChange;
  const dictation = useMemo(
    () =>
      new Dictation(
        {
          client,
          host: SPEECH_URL,
          load: () => import("../live/speech-client"),
          microphone: () => new MicrophoneSource(),
          recording: isRecording,
          countTraffic: () => installWebSocketMeter(),
        },
        (text) => change.current(joinDictated(base.current, text)),
      ),
    [client],
  );
  const version = useSyncExternalStore(
    dictation.subscribe,
    () => `${dictation.state}|${dictation.text}|${dictation.tail}|${dictation.message}`,
  );
  useEffect(() => () => void dictation.stop(), [dictation]);
  const active = dictation.state !== "idle";
  return {
    dictation,
    version,
    /** What the field shows: its text, and while dictating the words said so far. */
    shown: active ? joinDictated(base.current, dictation.text + dictation.tail) : value,
    toggle: () => {
      if (active) void dictation.stop();
      else {
        base.current = value;
        void dictation.start();
      }
    },
  };
}

export function DictateButton({ state, toggle }: { state: Dictation["state"]; toggle: () => void }) {
  if (!hasService()) return null;
  const active = state !== "idle";
  return (
    <IconButton label={active ? "Stop dictating" : "Dictate"} active={active} onClick={toggle} data-dictation={state}>
      {active ? <Stop weight="fill" /> : <Microphone />}
    </IconButton>
  );
}
