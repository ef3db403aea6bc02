import "./main.css";
import { createRoot } from "react-dom/client";
import { PRODUCT_NAME } from "../../brand";
import { followTheme } from "../../theme";
import { setUpReporter } from "../errors/reporter";
import { checkRuntimeStyles } from "../errors/global";
import { FailureBoundary } from "../ui/boundary";
import { applyTextSize } from "../store/settings";
import { meter } from "../store/meter";
import { cache, services } from "../services/host";
import { ServicesContext } from "../services/context";
import { App } from "./App";

setUpReporter();
document.title = PRODUCT_NAME;
checkRuntimeStyles();

followTheme();
applyTextSize();

meter.start();
window.addEventListener("storage", (event) => {
  if (event.storageArea === localStorage) meter.onStorage(event.key, event.newValue);
});
window.addEventListener("pagehide", (event) => {
  if (!event.persisted) meter.write();
});
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") cache.visible();
});

createRoot(document.getElementById("root")!).render(
  <ServicesContext.Provider value={services}>
    <FailureBoundary name="root" fallback="frame">
      <App />
    </FailureBoundary>
  </ServicesContext.Provider>,
);
