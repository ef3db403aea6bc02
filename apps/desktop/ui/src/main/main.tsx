import "./main.css";
import { createRoot } from "react-dom/client";

// The main page's views mount here; until they exist the root stays empty.
createRoot(document.getElementById("root")!).render(null);
