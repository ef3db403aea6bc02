// A rating of a summary or an answer: up, down, or taken back by choosing it again.
import { useEffect, useState } from "react";
import { Button } from "./kit";
import { useServices } from "../services/context";
import { isRefusal, refusalText, UNREACHABLE_BODY } from "../api/refusal";
import { pageLanguage } from "../store/settings";
import { useShell } from "./common";

export function Rating({ kind, targetId }: { kind: "summary" | "answer"; targetId: string }) {
  const { client } = useServices();
  const shell = useShell();
  const [rating, setRating] = useState<"up" | "down" | null>(null);
  useEffect(() => {
    client.feedback
      .of({ kind, targetIds: [targetId] })
      .then((answer) => !isRefusal(answer) && setRating(answer.find((r) => r.targetId === targetId)?.rating ?? null))
      .catch((error: unknown) => console.warn("ratings not read:", error));
  }, [kind, targetId, client]);
  const rate = async (value: "up" | "down") => {
    const next = rating === value ? null : value;
    const before = rating;
    setRating(next);
    try {
      const answer = await client.feedback.give({ kind, targetId, rating: next });
      if (!isRefusal(answer)) return;
      shell.note("Couldn't save your rating", refusalText(answer, pageLanguage()));
    } catch {
      shell.note("Couldn't save your rating", UNREACHABLE_BODY);
    }
    setRating(before);
  };
  const label = kind === "summary" ? "summary" : "answer";
  return (
    <span data-rating={rating ?? "none"} className="flex gap-1">
      <Button
        size="xs"
        variant={rating === "up" ? "primary" : "ghost"}
        aria-pressed={rating === "up"}
        aria-label={`Good ${label}`}
        onClick={() => void rate("up")}
      >
        ▲
      </Button>
      <Button
        size="xs"
        variant={rating === "down" ? "primary" : "ghost"}
        aria-pressed={rating === "down"}
        aria-label={`Bad ${label}`}
        onClick={() => void rate("down")}
      >
        ▼
      </Button>
    </span>
  );
}
