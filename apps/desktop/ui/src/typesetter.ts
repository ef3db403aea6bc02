// The LaTeX typesetter, loaded by the main page only when mathematics first shows.
import temml from "temml";

/** MathML for a formula; throws when the formula is not valid. */
export function typesetMath(tex: string, display: boolean): string {
  return temml.renderToString(tex, {
    displayMode: display,
    throwOnError: true,
    trust: false,
    strict: false,
    maxExpand: 200,
  });
}
