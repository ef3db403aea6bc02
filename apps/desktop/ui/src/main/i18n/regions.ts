// Every ISO 3166-1 country and the spoken languages a user can name, with their names in the page
// language (the platform's own names, so the page carries no name tables).

const COUNTRY_CODES = `
AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV BW BY BZ
CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET FI FJ FK FM FO FR
GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP
KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR MS MT
MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW PY QA RE RO RS RU RW
SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG
UM US UY UZ VA VC VE VG VI VN VU WF WS YE YT ZA ZM ZW`
  .trim()
  .split(/\s+/);

// ISO 639-1 languages that people speak (constructed and liturgical-only ones left out).
const SPOKEN_CODES = `
aa ab af ak am an ar as av ay az ba be bg bi bm bn bo br bs ca ce ch co cr cs cv cy da de dv dz ee el en eo es et eu
fa ff fi fj fo fr fy ga gd gl gn gu gv ha he hi ho hr ht hu hy hz id ig ii ik is it iu ja jv ka kg ki kj kk kl km kn
ko kr ks ku kv kw ky la lb lg li ln lo lt lu lv mg mh mi mk ml mn mr ms mt my na nb nd ne ng nl nn no nr nv ny oc oj
om or os pa pl ps pt qu rm rn ro ru rw sa sc sd se sg si sk sl sm sn so sq sr ss st su sv sw ta te tg th ti tk tl tn
to tr ts tt tw ty ug uk ur uz ve vi wa wo xh yi yo za zh zu`
  .trim()
  .split(/\s+/);

export interface Named {
  code: string;
  name: string;
}

function named(codes: readonly string[], type: "region" | "language", language: string): Named[] {
  let names: Intl.DisplayNames | null = null;
  try {
    names = new Intl.DisplayNames([language, "en"], { type, fallback: "code" });
  } catch (reason) {
    console.warn("[i18n] no display names:", reason);
  }
  const collator = new Intl.Collator(language);
  const seen = new Set<string>();
  const list: Named[] = [];
  for (const code of codes) {
    const name = names?.of(code) ?? code;
    // A name the platform does not know comes back as the code; two codes may share one name.
    if (type === "language" && (name.toLowerCase() === code || seen.has(name))) continue;
    seen.add(name);
    list.push({ code, name });
  }
  return list.sort((a, b) => collator.compare(a.name, b.name));
}

/** Every country, named and sorted for the page language; codes are upper-case ISO 3166-1 alpha-2. */
export const countries = (language: string): Named[] => named(COUNTRY_CODES, "region", language);

/** The spoken languages, named and sorted for the page language; codes are ISO 639-1. */
export const spokenLanguages = (language: string): Named[] => named(SPOKEN_CODES, "language", language);
