// Shared UI primitives of the main and island pages. Class names are utility classes over the design
// tokens of src/styles/tokens.css; the merger below knows those tokens so that later classes win.
import type { ButtonHTMLAttributes, HTMLAttributes, ReactNode } from "react";
import { extendTailwindMerge } from "tailwind-merge";
import { PauseIcon, PlayIcon, StopIcon } from "@phosphor-icons/react";

export { PauseIcon, PlayIcon, StopIcon };

const colorTokens = [
  "chrome",
  "sidebar",
  "surface",
  "band",
  "field",
  "card",
  "line",
  "fg",
  "soft",
  "muted",
  "hover",
  "chip",
  "primary",
  "on-primary",
  "accent",
  "record",
  "site-bg",
  "site-fg",
  "site-link",
  "site-link-hover",
  "site-tint",
  "site-fill",
  "site-fill-strong",
  "site-muted",
  "site-soft",
  "site-faint",
];
const textTokens = [
  "caption",
  "small",
  "meta",
  "label",
  "body",
  "ui",
  "prompt",
  "input",
  "reading",
  "summary",
  "timer",
  "title",
  "site-small",
  "site-card",
  "site-body",
  "site-heading",
  "site-feature",
  "site-section",
  "site-hero",
];
const radiusTokens = ["site", "icon", "control", "item", "rail", "panel", "card", "dialog", "composer", "band", "pill"];

const mergeClasses = extendTailwindMerge({
  extend: { theme: { color: colorTokens, text: textTokens, radius: radiusTokens } },
});

/** Joins class names, dropping falsy parts; of two conflicting utility classes the later one stays. */
export function joinClasses(...parts: Array<string | false | null | undefined | 0>): string {
  return mergeClasses(parts.filter(Boolean).join(" "));
}

export const primaryFill = [
  "before:pointer-events-none before:absolute before:inset-0 before:-z-10 before:rounded-[inherit]",
  "bg-primary font-medium text-on-primary shadow-[var(--quon-fx-primary-shadow),0_0_0_1px_var(--quon-primary)]",
  "before:[background:var(--quon-fx-primary-sheen)] hover:before:[background:var(--quon-fx-primary-hover)] active:before:[background:var(--quon-fx-primary-press)]",
].join(" ");

const primaryFillBase = primaryFill.split(" ").slice(0, 5).join(" ");

export type ButtonVariant = "primary" | "secondary" | "ghost" | "destructive";
export type ButtonSize = "md" | "sm" | "xs";

const buttonSizes: Record<ButtonSize, string> = {
  md: "h-9.5 rounded-item px-[15px] text-body",
  sm: "h-8.5 rounded-item px-[11px] text-label",
  xs: "h-8 rounded-control px-3 text-meta",
};

const buttonVariants: Record<ButtonVariant, string> = {
  primary: "bg-transparent font-medium text-fg hover:bg-hover active:bg-hover",
  secondary: "bg-card text-fg shadow-(--quon-fx-quiet-shadow) hover:shadow-(--quon-fx-quiet-shadow-hover)",
  ghost: "gap-1.5 bg-transparent px-2 text-soft hover:bg-hover hover:text-fg",
  destructive: [
    primaryFillBase,
    "bg-record font-medium text-[#fff] shadow-[inset_0_12px_0_-11px_rgb(255_255_255/0.16),0_2px_3px_rgb(0_0_0/0.2),0_0_0_1px_var(--quon-record)]",
    "before:[background:linear-gradient(to_bottom,rgb(255_255_255/0.15),rgb(255_255_255/0)_60%)] hover:before:[background:rgb(255_255_255/0.12)] active:before:[background:rgb(255_255_255/0.2)]",
  ].join(" "),
};

export function buttonClasses({
  variant = "secondary",
  size = "md",
  className,
}: { variant?: ButtonVariant; size?: ButtonSize; className?: string } = {}): string {
  return joinClasses(
    "press hit relative isolate inline-flex shrink-0 cursor-pointer items-center justify-center gap-[7px] whitespace-nowrap no-underline select-none disabled:pointer-events-none disabled:opacity-50",
    buttonSizes[size],
    buttonVariants[variant],
    className,
  );
}

export function Aura({
  shown = true,
  resting = false,
  className,
}: {
  shown?: boolean;
  resting?: boolean;
  className?: string;
}) {
  return (
    <span
      aria-hidden="true"
      className={joinClasses("quon-aura", className)}
      data-shown={shown ? "" : undefined}
      data-resting={resting ? "" : undefined}
    />
  );
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
}

export function Button({ variant, size, className, type = "button", children, ...rest }: ButtonProps) {
  return (
    <button type={type} className={buttonClasses({ variant, size, className })} {...rest}>
      {variant === "primary" && <Aura />}
      {children}
    </button>
  );
}

export function cardClasses({ raised = false, className }: { raised?: boolean; className?: string } = {}): string {
  return joinClasses(
    "bg-card shadow-(--quon-fx-card-shadow)",
    raised ? "rounded-dialog px-8 pt-10 pb-8" : "rounded-card",
    className,
  );
}

export function CardView({ raised, className, ...rest }: HTMLAttributes<HTMLDivElement> & { raised?: boolean }) {
  return (
    <div
      className={cardClasses({ raised, className: joinClasses(!raised && "px-4 py-3.5", "text-body", className) })}
      {...rest}
    />
  );
}

export function SectionHeader({ title, end, className }: { title: ReactNode; end?: ReactNode; className?: string }) {
  return (
    <div className={joinClasses("flex items-center gap-2 text-soft", className)}>
      <span className="flex-1">{title}</span>
      {end !== undefined && end !== null && <span className="text-caption text-muted">{end}</span>}
    </div>
  );
}

export type IconButtonSize = 30 | 32 | 34 | 36 | 38 | 40 | 44;
export type IconButtonVariant = "ghost" | "primary" | "outline";
export type IconButtonTone = "muted" | "soft" | "fg";

const iconButtonSizes: Record<IconButtonSize, string> = {
  30: "size-7.5 rounded-icon",
  32: "size-8 rounded-icon",
  34: "size-8.5 rounded-icon",
  36: "size-9 rounded-icon",
  38: "size-9.5 rounded-item",
  40: "size-10 rounded-rail",
  44: "size-11 rounded-item",
};

const iconButtonTones: Record<IconButtonTone, string> = { muted: "text-muted", soft: "text-soft", fg: "text-fg" };

export interface IconButtonOptions {
  size?: IconButtonSize;
  variant?: IconButtonVariant;
  tone?: IconButtonTone;
  round?: boolean;
  active?: boolean;
  className?: string;
}

export function iconButtonClasses({
  size = 34,
  variant = "ghost",
  tone = "muted",
  round = false,
  active = false,
  className,
}: IconButtonOptions = {}): string {
  return joinClasses(
    "press hit relative isolate inline-grid shrink-0 cursor-pointer place-items-center [--quon-press:0.94] disabled:pointer-events-none disabled:opacity-50",
    iconButtonSizes[size],
    round && "rounded-full",
    variant === "ghost" && `${iconButtonTones[tone]} bg-transparent hover:bg-hover hover:text-fg`,
    variant === "primary" && primaryFill,
    variant === "outline" &&
      "bg-card text-fg shadow-(--quon-fx-quiet-shadow) hover:shadow-(--quon-fx-quiet-shadow-hover)",
    active && "bg-hover text-fg",
    className,
  );
}

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "className">, IconButtonOptions {
  label: string;
}

export function IconButton({
  label,
  size,
  variant,
  tone,
  round,
  active,
  className,
  type = "button",
  ...rest
}: IconButtonProps) {
  return (
    <button
      type={type}
      aria-label={label}
      title={label}
      className={iconButtonClasses({ size, variant, tone, round, active, className })}
      {...rest}
    />
  );
}

export function RecordDot({
  size = 10,
  halo = false,
  className,
}: {
  size?: number;
  halo?: boolean;
  className?: string;
}) {
  return (
    <span
      aria-hidden="true"
      className={joinClasses(
        "inline-block flex-none rounded-full bg-record",
        halo && "shadow-[0_0_0_4px_color-mix(in_srgb,var(--quon-record)_22%,transparent)]",
        className,
      )}
      style={{ width: size, height: size }}
    />
  );
}
