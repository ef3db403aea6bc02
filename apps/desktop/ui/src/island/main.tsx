import "./island.css";
import { createRoot } from "react-dom/client";
import { IslandView } from "./IslandView";

createRoot(document.getElementById("root")!).render(<IslandView />);
