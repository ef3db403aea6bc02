// The button kit the main page shares with the prompt and the island (src/recorder/ui.tsx), reached
// beside the page's own shared widgets.
export * from "../../recorder/ui";
