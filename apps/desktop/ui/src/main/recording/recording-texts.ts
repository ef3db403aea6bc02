// Texts of the recording driver, the recording screens and the upload notes, by translation key. Other
// page languages fall back to English where they have no text of their own.
import { pickMessage, type PageLanguage } from "../i18n/languages";
import { pageLanguage } from "../store/settings";
import { PRODUCT_NAME } from "../../brand";

const en: Record<string, string> = {
  "live.micBlockedWindows":
    "Windows is blocking the microphone. Turn on “Let desktop apps access your microphone” in the settings that just opened, then start again.",
  "recording.moreUploading": "Its earlier part is still uploading from here. Try again once it's up.",
  "recording.waitForNotes": "Wait until its notes are written.",
  "live.moreTooLong": "This recording is 5 hours long already, the longest one can be. Start a new one.",
  "recording.moreFull": "This recording can't take any more. Start a new one.",
  "recording.moreBusy":
    "It's being recorded on another device, or its notes are being written. Try again once it's done.",
  "live.cantRecordThere": "You can't record in that workspace any more.",
  "live.notAccepted": "The server didn't accept the recording.",
  "shared.refusedGone": "It isn't there any more",
  "shared.untitled": "Untitled recording",
  "live.newTitle": "New recording",
  "live.microphone": "Microphone",
  "live.microphoneAndComputer": "Microphone + computer sound",
  "live.placeNotSet": "Not set",
  "live.noLiveWordsDesktop": `Live words aren't on the desktop yet. Everything is recorded and kept on this computer, encrypted; ${PRODUCT_NAME} writes the transcript when the recording finishes and uploads.`,
  "upload.uploadedTitle": "Uploaded",
  "upload.uploadedBody": "Its notes are being written. They show in the recording when they're ready.",
  "upload.open": "Open",
};

const fa: Record<string, string> = {
  "upload.uploadedTitle": "بارگذاری شد",
  "upload.uploadedBody": "یادداشتهایش در حال نوشته شدن است و وقتی آماده شود، در همین ضبط دیده میشود.",
  "upload.open": "باز کردن",
};

export const CATALOGUE: Partial<Record<PageLanguage, Record<string, string>>> = { en, fa };

export const driverText = (key: string, language: PageLanguage = pageLanguage()): string =>
  pickMessage(CATALOGUE, language, key);
