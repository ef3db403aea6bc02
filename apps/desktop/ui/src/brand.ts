// What the main and prompt pages share: the product name and the status glyphs.
export { CheckCircleIcon, WarningIcon, XIcon, MicrophoneSlashIcon, SpeakerSlashIcon } from "@phosphor-icons/react";

export const PRODUCT_NAME = "Quon";
