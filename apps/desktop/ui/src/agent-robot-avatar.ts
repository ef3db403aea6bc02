// The robot character of the welcome, failure and assistant screens: a custom element drawn as SVG in its
// own shadow root, loaded by the main page only when one first shows. Its face follows the `expression`
// attribute (or property); anything unknown reads as "idle". It is decorative and hidden from assistive
// technology.
//
// It moves only while someone can see it and something is happening: it blinks and glows a few times when
// it shows, when its face changes and when its window is shown again, then rests (a screen left alone
// draws nothing). A hidden window's robot does not move, and with reduced motion it never does.

export const EXPRESSIONS = ["idle", "happy", "sad", "angry", "sleepy"] as const;
export type Expression = (typeof EXPRESSIONS)[number];

export const TAG = "agent-robot-avatar";

const SVG = "http://www.w3.org/2000/svg";

/** The shape of the eyes, brows and mouth for each expression (SVG path data in a 64 × 64 box). */
const FACES: Record<Expression, { eyes: string; brows: string; mouth: string; blink: boolean }> = {
  idle: { eyes: "M22 30a3 3 0 1 0 0.01 0M42 30a3 3 0 1 0 0.01 0", brows: "", mouth: "M26 41h12", blink: true },
  happy: { eyes: "M18 31q4-6 8 0M38 31q4-6 8 0", brows: "", mouth: "M24 39q8 8 16 0", blink: false },
  sad: {
    eyes: "M22 32a3 3 0 1 0 0.01 0M42 32a3 3 0 1 0 0.01 0",
    brows: "M17 25l8-3M47 25l-8-3",
    mouth: "M25 44q7-6 14 0",
    blink: true,
  },
  angry: {
    eyes: "M22 31a3 3 0 1 0 0.01 0M42 31a3 3 0 1 0 0.01 0",
    brows: "M17 23l9 4M47 23l-9 4",
    mouth: "M25 42h14",
    blink: false,
  },
  sleepy: { eyes: "M18 31h8M38 31h8", brows: "", mouth: "M29 42q3 2 6 0", blink: false },
};

const STYLE = `
:host { display: inline-block; width: 48px; height: 48px; flex-shrink: 0; color: var(--quon-fg, #292929); }
svg { width: 100%; height: 100%; display: block; overflow: visible; }
.body { fill: var(--quon-chip, #e6e6df); stroke: currentColor; stroke-width: 2.5; }
.face { fill: none; stroke: currentColor; stroke-width: 2.5; stroke-linecap: round; stroke-linejoin: round; }
.eyes { fill: currentColor; transform-origin: 32px 31px; }
.light { fill: var(--quon-record, #e5484d); }
.z { fill: currentColor; font: 600 9px sans-serif; opacity: 0; }
:host([expression="sleepy"]) .z { opacity: 0.7; }
@media (prefers-reduced-motion: no-preference) {
  .lively.blink .eyes { animation: blink 4.8s 3; }
  .lively .light { animation: glow 2.4s ease-in-out 5; }
  :host([expression="sleepy"]) .light { animation: none; opacity: 0.3; }
  :host([expression="sleepy"]) .lively .z { animation: drift 3s ease-in-out 4; }
}
@keyframes blink { 0%, 94%, 100% { transform: scaleY(1); } 97% { transform: scaleY(0.1); } }
@keyframes glow { 0%, 100% { opacity: 1; } 50% { opacity: 0.4; } }
@keyframes drift { 0% { transform: translate(0, 0); opacity: 0; } 40% { opacity: 0.7; } 100% { transform: translate(4px, -6px); opacity: 0; } }
`;

function node(name: string, attributes: Record<string, string>, parent: Element): SVGElement {
  const element = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  parent.appendChild(element);
  return element;
}

export const expressionOf = (value: string | null): Expression =>
  (EXPRESSIONS as readonly string[]).includes(value ?? "") ? (value as Expression) : "idle";

export class AgentRobotAvatar extends HTMLElement {
  static observedAttributes = ["expression"];
  private readonly svg: SVGElement;
  private readonly eyes: SVGElement;
  private readonly brows: SVGElement;
  private readonly mouth: SVGElement;

  constructor() {
    super();
    const root = this.attachShadow({ mode: "open" });
    const style = document.createElement("style");
    style.textContent = STYLE;
    root.appendChild(style);
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("viewBox", "0 0 64 64");
    svg.setAttribute("part", "robot");
    root.appendChild(svg);
    node("line", { x1: "32", y1: "13", x2: "32", y2: "6", class: "face" }, svg);
    node("circle", { cx: "32", cy: "5", r: "3", class: "light" }, svg);
    node("rect", { x: "6", y: "27", width: "4", height: "10", rx: "2", class: "body" }, svg);
    node("rect", { x: "54", y: "27", width: "4", height: "10", rx: "2", class: "body" }, svg);
    node("rect", { x: "10", y: "13", width: "44", height: "40", rx: "12", class: "body" }, svg);
    const z = node("text", { x: "48", y: "14", class: "z" }, svg);
    z.textContent = "z";
    this.svg = svg;
    this.eyes = node("path", { class: "face eyes" }, svg);
    this.brows = node("path", { class: "face" }, svg);
    this.mouth = node("path", { class: "face" }, svg);
    this.draw();
  }

  get expression(): Expression {
    return expressionOf(this.getAttribute("expression"));
  }

  set expression(value: string) {
    this.setAttribute("expression", value);
  }

  connectedCallback(): void {
    this.setAttribute("aria-hidden", "true");
    document.addEventListener("visibilitychange", this.onVisibility);
    this.liven();
  }

  disconnectedCallback(): void {
    document.removeEventListener("visibilitychange", this.onVisibility);
    this.svg.classList.remove("lively");
  }

  attributeChangedCallback(_name: string, before: string | null, after: string | null): void {
    this.draw();
    if (this.isConnected && expressionOf(before) !== expressionOf(after)) this.liven();
  }

  private readonly onVisibility = (): void => {
    if (document.hidden) this.svg.classList.remove("lively");
    else this.liven();
  };

  /** Plays the few blinks and glows from their start, unless nobody can see them. */
  private liven(): void {
    this.svg.classList.remove("lively");
    if (document.hidden) return;
    // A style read between removing and adding the class starts the animations again.
    void this.svg.getBoundingClientRect();
    this.svg.classList.add("lively");
  }

  private draw(): void {
    const face = FACES[this.expression];
    this.eyes.setAttribute("d", face.eyes);
    // Round eyes are filled dots; the others are strokes.
    this.eyes.style.fill = face.eyes.includes("a3") ? "currentColor" : "none";
    this.brows.setAttribute("d", face.brows || "M0 0");
    this.brows.style.visibility = face.brows ? "visible" : "hidden";
    this.mouth.setAttribute("d", face.mouth);
    this.svg.classList.toggle("blink", face.blink);
  }
}

if (!customElements.get(TAG)) customElements.define(TAG, AgentRobotAvatar);
