// Renders the service's notes text as React elements. Nothing of the text is inserted as markup: the
// one markup inserted is the typesetter's MathML.
import { Fragment, useSyncExternalStore, type ReactNode } from "react";
import { parseBlocks, type Align, type Block } from "./blocks";
import { parseInline, type Inline } from "./inline";
import { mendUnfinished } from "./unfinished";
import { directionOf, rightToLeftFace } from "./direction";
import { typesetter } from "./math";
import { openExternal } from "./external";

export interface Citation {
  recordingId: string;
  fromMs: number;
  toMs: number;
}

interface Context {
  /** The line where the text ends; the block reaching it may still be growing. */
  end: number;
  streaming: boolean;
  onCite?: (citation: Citation) => void;
}

const useTypesetterReady = () =>
  useSyncExternalStore(
    (listener) => typesetter.subscribe(listener),
    () => typesetter.ready,
    () => typesetter.ready,
  );

function MathNode({ tex, display, source }: { tex: string; display: boolean; source: string }) {
  useTypesetterReady();
  const mathml = typesetter.mathml(tex, display);
  if (mathml === null)
    return (
      <code dir="ltr" data-math-source className="font-mono text-[0.9em]">
        {source}
      </code>
    );
  const Tag = display ? "div" : "span";
  return (
    <Tag
      dir="ltr"
      data-math={display ? "display" : "inline"}
      className={display ? "my-2 overflow-x-auto" : undefined}
      dangerouslySetInnerHTML={{ __html: mathml }}
    />
  );
}

const seconds = (ms: number) => {
  const total = Math.floor(ms / 1000);
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, "0")}`;
};

function renderInline(nodes: Inline[], context: Context): ReactNode[] {
  return nodes.map((node, i) => {
    switch (node.kind) {
      case "text":
        return <Fragment key={i}>{node.text}</Fragment>;
      case "strong":
        return <strong key={i}>{renderInline(node.children, context)}</strong>;
      case "emphasis":
        return <em key={i}>{renderInline(node.children, context)}</em>;
      case "strike":
        return <s key={i}>{renderInline(node.children, context)}</s>;
      case "code":
        return (
          <code key={i} dir="ltr" className="rounded bg-chip px-1 font-mono text-[0.9em]">
            {node.text}
          </code>
        );
      case "math":
        return <MathNode key={i} tex={node.tex} display={node.display} source={node.source} />;
      case "link":
        return (
          <a
            key={i}
            href={node.href}
            className="text-primary underline"
            onClick={(event) => {
              event.preventDefault();
              openExternal(node.href);
            }}
          >
            {renderInline(node.children, context)}
          </a>
        );
      case "citation":
        return (
          <button
            key={i}
            type="button"
            data-citation={`${node.fromMs}-${node.toMs}`}
            className="mx-0.5 rounded bg-chip px-1 text-[0.85em] tabular-nums"
            onClick={() => context.onCite?.(node)}
          >
            {seconds(node.fromMs)}
          </button>
        );
      case "break":
        return <br key={i} />;
    }
  });
}

/** Inline text; only the text that reaches the end of a streaming text is read as unfinished. */
function InlineText({
  text,
  block,
  context,
  last = true,
}: {
  text: string;
  block: Block;
  context: Context;
  last?: boolean;
}) {
  return <>{renderInline(parseInline(text, context.streaming && last && block.to >= context.end), context)}</>;
}

const dirOf = (text: string) => directionOf(text) ?? undefined;
const alignClass = (align: Align) =>
  align === "right" ? "text-right" : align === "center" ? "text-center" : align === "left" ? "text-left" : "text-start";

const blockText = (block: Block): string => {
  switch (block.kind) {
    case "paragraph":
    case "heading":
      return block.text;
    case "quote":
      return block.blocks.map(blockText).join(" ");
    case "table":
      return [...block.head, ...block.rows.flat()].join(" ");
    case "list":
      return block.items.map((item) => [item.text, ...item.blocks.map(blockText)].join(" ")).join(" ");
    default:
      return "";
  }
};

const HEADINGS = ["text-2xl", "text-xl", "text-lg", "text-base", "text-base", "text-sm"];

function BlockView({ block, context }: { block: Block; context: Context }): ReactNode {
  const dir = dirOf(blockText(block));
  switch (block.kind) {
    case "paragraph":
      return (
        <p dir={dir} className="my-2">
          <InlineText text={block.text} block={block} context={context} />
        </p>
      );
    case "heading": {
      const Tag = `h${block.level}` as "h1";
      return (
        <Tag dir={dir} className={`mt-4 mb-2 font-semibold ${HEADINGS[block.level - 1]}`}>
          <InlineText text={block.text} block={block} context={context} />
        </Tag>
      );
    }
    case "break":
      return <hr className="my-4 border-line" />;
    case "quote":
      return (
        <blockquote dir={dir} className="my-2 border-s-2 border-line ps-3 text-muted">
          <Blocks blocks={block.blocks} context={context} />
        </blockquote>
      );
    case "code":
      return (
        <pre
          dir="ltr"
          data-lang={block.lang || undefined}
          className="my-2 overflow-x-auto rounded bg-chip p-2 font-mono text-sm"
        >
          <code>{block.text}</code>
        </pre>
      );
    case "math":
      return block.tex === "" ? null : <MathNode tex={block.tex} display source={`$$${block.tex}$$`} />;
    case "table":
      return (
        <div className="my-2 overflow-x-auto">
          <table dir={dir} className="border-collapse text-sm">
            <thead>
              <tr>
                {block.head.map((cell, i) => (
                  <th key={i} className={`border-b border-line px-2 py-1 font-semibold ${alignClass(block.align[i])}`}>
                    <InlineText text={cell} block={block} context={context} last={block.rows.length === 0} />
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((cell, i) => (
                    <td key={i} className={`border-b border-line px-2 py-1 ${alignClass(block.align[i])}`}>
                      <InlineText text={cell} block={block} context={context} last={r === block.rows.length - 1} />
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case "list": {
      const items = block.items.map((item, i) => (
        <li key={i} className={item.checked === null ? undefined : "list-none"}>
          {item.checked !== null && (
            <input type="checkbox" checked={item.checked} readOnly disabled className="me-2 align-middle" />
          )}
          <InlineText
            text={item.text}
            block={block}
            context={context}
            last={i === block.items.length - 1 && item.blocks.length === 0}
          />
          {item.blocks.length > 0 && <Blocks blocks={item.blocks} context={context} />}
        </li>
      ));
      return block.ordered ? (
        <ol dir={dir} start={block.start} className="my-2 list-decimal ps-6">
          {items}
        </ol>
      ) : (
        <ul dir={dir} className="my-2 list-disc ps-6">
          {items}
        </ul>
      );
    }
  }
}

function Blocks({ blocks, context }: { blocks: Block[]; context: Context }) {
  return (
    <>
      {blocks.map((block, i) => (
        <BlockView key={`${block.from}-${i}`} block={block} context={context} />
      ))}
    </>
  );
}

/** The notes text, with the direction of its words; `streaming` while its end has not arrived. */
export function NotesText({
  text,
  streaming = false,
  onCite,
  className,
}: {
  text: string;
  streaming?: boolean;
  onCite?: (citation: Citation) => void;
  className?: string;
}) {
  const source = streaming ? mendUnfinished(text) : text;
  const blocks = parseBlocks(source);
  const context: Context = { end: source.split("\n").length, streaming, onCite };
  const dir = dirOf(source);
  return (
    <div
      data-notes-text
      dir={dir}
      style={dir === "rtl" ? { fontFamily: rightToLeftFace(source) } : undefined}
      className={`quon-notes ${className ?? ""}`}
    >
      <Blocks blocks={blocks} context={context} />
    </div>
  );
}
