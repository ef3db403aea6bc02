import "./prompt.css";
import { createRoot } from "react-dom/client";
import { inShell, listen } from "../shell/bridge";
import { invoke } from "../shell/commands";
import { setUpPageReporter } from "../shell/report";
import type { PromptState } from "./card";
import { PromptApp, type Call, type Subscribe } from "./PromptApp";
import { previewCall } from "./preview";

setUpPageReporter();

// The shared tokens' dark set keys on the root's class; the card follows the system's colour scheme.
const darkScheme = window.matchMedia("(prefers-color-scheme: dark)");
const followScheme = () => {
  document.documentElement.classList.toggle("dark", darkScheme.matches);
  document.documentElement.classList.toggle("light", !darkScheme.matches);
};
followScheme();
darkScheme.addEventListener("change", followScheme);

// The command path is chosen once: the shell's call operation inside the shell, the preview outside.
const call: Call = inShell ? (command, args) => invoke(command, args) : previewCall;
const subscribe: Subscribe | null = inShell
  ? (handler) => listen<PromptState>("prompt:update", (event) => handler(event.payload))
  : null;

createRoot(document.getElementById("root")!).render(<PromptApp call={call} subscribe={subscribe} />);
