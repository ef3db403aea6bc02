// The recording driver's state as a React hook, apart from the live module so that a screen reads it
// without loading the uploader.
import { useSyncExternalStore } from "react";
import { recordingState, subscribeRecording } from "./driver";

export const useRecording = () => useSyncExternalStore(subscribeRecording, recordingState);
