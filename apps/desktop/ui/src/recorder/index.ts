// The recorder client module shared by the main and island pages.
export * from "./recorder";
export * from "./ui";
