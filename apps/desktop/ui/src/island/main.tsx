import "./island.css";
import { createRoot } from "react-dom/client";
import { setUpPageReporter } from "../shell/report";
import { IslandView } from "./IslandView";

setUpPageReporter();

createRoot(document.getElementById("root")!).render(<IslandView />);
