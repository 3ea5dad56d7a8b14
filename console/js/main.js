// The console's start: sign-in, navigation by the URL's fragment, and one
// view at a time in <main>.
import { ApiError } from "./api.js";
import { auditView } from "./audit.js";
import { credentialsView } from "./credentials.js";
import { clearNotice, notice, show, h } from "./dom.js";
import { editView, newView } from "./editor.js";
import { historyView } from "./history.js";
import * as session from "./session.js";
import { setView, setsView } from "./sets.js";
import { signInView } from "./sign_in.js";

const routes = [
  [/^#\/sets\/([A-Za-z0-9_-]+)\/edit$/, editView],
  [/^#\/sets\/([A-Za-z0-9_-]+)\/history$/, historyView],
  [/^#\/sets\/([A-Za-z0-9_-]+)$/, setView],
  [/^#\/new$/, newView],
  [/^#\/credentials$/, credentialsView],
  [/^#\/audit$/, auditView],
  [/^#\/sets$/, setsView],
];

let rendering = 0;

async function render() {
  const turn = ++rendering;
  const signedIn = session.current() !== null;
  document.getElementById("nav").hidden = !signedIn;
  if (!signedIn) {
    clearNotice();
    show(signInView(() => { location.hash = "#/sets"; render(); }));
    return;
  }
  const hash = location.hash || "#/sets";
  for (const [pattern, view] of routes) {
    const match = pattern.exec(hash);
    if (!match) continue;
    for (const link of document.querySelectorAll("#nav a")) {
      link.toggleAttribute("aria-current", hash.startsWith(link.getAttribute("href")));
    }
    clearNotice();
    show(h("p", { class: "loading" }, "Loading…"));
    try {
      const page = await view(...match.slice(1));
      if (turn !== rendering) return;
      show(page);
      document.querySelector("main h1")?.focus();
    } catch (e) {
      if (turn !== rendering) return;
      show(h("h1", { tabindex: "-1" }, "Something went wrong"));
      notice(e instanceof ApiError ? e.message : `${e.message}`);
    }
    return;
  }
  location.hash = "#/sets";
}

document.getElementById("sign-out").addEventListener("click", () => {
  session.signOut();
  location.hash = "#/sign-in";
  render();
});
window.addEventListener("hashchange", render);
render();
