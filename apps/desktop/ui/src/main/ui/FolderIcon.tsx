// A folder's icon in its colour: one of the named icons, in a named colour or any "#rrggbb".
import {
  AirplaneIcon,
  BookOpenIcon,
  BrainIcon,
  BriefcaseIcon,
  BuildingsIcon,
  ChartLineIcon,
  ChatsIcon,
  CodeIcon,
  CurrencyDollarIcon,
  FlagIcon,
  FlaskIcon,
  FolderIcon as PlainFolderIcon,
  GlobeIcon,
  GraduationCapIcon,
  HandshakeIcon,
  HeartIcon,
  HouseIcon,
  LightbulbIcon,
  MicrophoneIcon,
  NotebookIcon,
  PlayCircleIcon,
  SparkleIcon,
  StarIcon,
  UsersIcon,
  type Icon,
} from "@phosphor-icons/react";
import { NAMED_COLOURS } from "../api/account-schemas";
import type { Folder } from "../api/folder-schemas";

const ICONS: Record<NonNullable<Folder["icon"]>, Icon> = {
  folder: PlainFolderIcon,
  "graduation-cap": GraduationCapIcon,
  "book-open": BookOpenIcon,
  notebook: NotebookIcon,
  lightbulb: LightbulbIcon,
  brain: BrainIcon,
  flask: FlaskIcon,
  code: CodeIcon,
  briefcase: BriefcaseIcon,
  buildings: BuildingsIcon,
  handshake: HandshakeIcon,
  users: UsersIcon,
  chats: ChatsIcon,
  "chart-line": ChartLineIcon,
  "currency-dollar": CurrencyDollarIcon,
  microphone: MicrophoneIcon,
  "play-circle": PlayCircleIcon,
  house: HouseIcon,
  heart: HeartIcon,
  star: StarIcon,
  flag: FlagIcon,
  airplane: AirplaneIcon,
  globe: GlobeIcon,
  sparkle: SparkleIcon,
};

/** The colour to paint: a named colour's value, a "#rrggbb" as it is, else the text colour. */
export function colourOf(color: string | null): string {
  if (!color) return "currentColor";
  if (Object.hasOwn(NAMED_COLOURS, color)) return NAMED_COLOURS[color as keyof typeof NAMED_COLOURS];
  return /^#[0-9a-fA-F]{6}$/.test(color) ? color : "currentColor";
}

export function FolderIcon({ folder, size = 16 }: { folder: Pick<Folder, "icon" | "color">; size?: number }) {
  const Shape = ICONS[folder.icon ?? "folder"] ?? PlainFolderIcon;
  return <Shape size={size} weight="duotone" color={colourOf(folder.color)} aria-hidden />;
}
