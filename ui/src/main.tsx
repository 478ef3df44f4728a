import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import css from "./app.css?inline";
import App from "./App";

// The page-wide rules travel inside the script bundle, so the window program
// only has to serve index.html, the bundle and the logo.
const style = document.createElement("style");
style.textContent = css;
document.head.appendChild(style);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
