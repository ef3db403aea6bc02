// The robot character on the welcome, failure and assistant screens. Its element is defined by a chunk
// of its own, loaded when the first robot shows; until then the element holds its place empty.
import { useEffect } from "react";
import type { Expression } from "../../agent-robot-avatar";

declare module "react" {
  namespace JSX {
    interface IntrinsicElements {
      "agent-robot-avatar": React.DetailedHTMLProps<React.HTMLAttributes<HTMLElement>, HTMLElement> & {
        expression?: Expression;
      };
    }
  }
}

let loading: Promise<unknown> | null = null;

/** Loads the robot's element once; a failed load is logged and tried again by the next robot. */
export function loadRobot(): Promise<unknown> {
  loading ??= import("../../agent-robot-avatar").catch((error: unknown) => {
    console.warn("the robot character did not load:", error);
    loading = null;
  });
  return loading;
}

export function Robot({
  expression = "idle",
  size = 48,
  className,
}: {
  expression?: Expression;
  size?: number;
  className?: string;
}) {
  useEffect(() => void loadRobot(), []);
  return (
    <agent-robot-avatar
      expression={expression}
      aria-hidden="true"
      className={className}
      style={{ width: size, height: size }}
    />
  );
}
