// Attaching a file to a chat: checked here first, sealed on this computer under a fresh data key that
// only the account's key opens, sent to the object store, then read by the service.
import { isRefusal, isRefusalAnswer, refusalText } from "../api/refusal";
import { api, type ChatFile, type ServiceClient } from "../api/schemas";
import { pageLanguage } from "../store/settings";
import { fromBase64, seal, sealDataKey, systemRandom, toBase64, type RandomSource } from "../sealed/sealed";
import { chatFileType, fileErrorText, fileName, fileRefusal, FILE_TEXTS } from "./answer";
import { uuidv7 } from "../api/ids";
import { ignoring } from "../../shell/ignored";

export interface AttachDeps {
  client: ServiceClient;
  fetch?: typeof fetch;
  count?: (up: number) => void;
  random?: RandomSource;
  newId?: () => string;
  /** Called with the new file's id as soon as it has one. */
  started?: (id: string) => void;
}

export type AttachResult = { ok: true; file: ChatFile } | { ok: false; title: string; text: string };

const failed = (text: string, title: string = FILE_TEXTS.failed): AttachResult => ({ ok: false, title, text });

export async function attachFile(
  chatId: string,
  file: { name: string; type: string; size: number; bytes: () => Promise<Uint8Array> },
  deps: AttachDeps,
): Promise<AttachResult> {
  const refusal = fileRefusal(file.name, file.type, file.size);
  if (refusal) return failed(refusal);
  const mime = chatFileType(file.name, file.type)!;
  const id = (deps.newId ?? uuidv7)();
  deps.started?.(id);
  const random = deps.random ?? systemRandom;
  const doFetch = deps.fetch ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
  let attached = false;
  try {
    const keyAnswer = await deps.client.keys.current();
    if (isRefusal(keyAnswer)) return failed(refusalText(keyAnswer, pageLanguage()));
    const accountKey = api.keys.current.answer.parse(keyAnswer);
    const dataKey = random(32);
    const sealedKey = await sealDataKey(dataKey, id, fromBase64(accountKey.publicKey), random);
    const plain = await file.bytes();
    const sealed = await seal(plain, dataKey, { recordingId: id, deviceId: id, run: 0, seq: 0 }, random);
    const address = await deps.client.assistant.attach({
      id,
      chatId,
      name: fileName(file.name),
      mime,
      bytes: plain.length,
      sealed: sealed.length,
      sealedKey: { keyVersion: accountKey.version, sealed: toBase64(sealedKey) },
    });
    if (isRefusal(address)) return failed(refusalText(address, pageLanguage()));
    attached = true;
    const put = await doFetch(address.url, { method: "PUT", headers: address.headers, body: sealed as BlobPart });
    deps.count?.(sealed.length);
    if (put.status < 200 || put.status > 299) throw new Error(`the store answered ${put.status}`);
    const finished = await deps.client.assistant.finishAttach({ id });
    // A file that failed carries an `error` of its own; only an answer without an id is a refusal.
    if (isRefusalAnswer(finished)) {
      void deps.client.assistant.detach({ id }).catch(ignoring("detach"));
      return failed(refusalText(finished, pageLanguage()));
    }
    if (finished.state === "failed") return failed(fileErrorText(finished.error));
    return { ok: true, file: finished };
  } catch (error) {
    console.warn("a file was not attached:", error);
    if (attached) void deps.client.assistant.detach({ id }).catch(ignoring("detach"));
    return failed(FILE_TEXTS.connection);
  }
}
