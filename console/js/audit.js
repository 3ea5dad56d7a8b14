// The account's audit trail, newest first, a page at a time.
import { actorName, call, credentialNames } from "./api.js";
import { formatTime, h, notice } from "./dom.js";

const PAGE = 50;

export async function auditView() {
  const names = await credentialNames();
  const body = h("tbody");
  const more = h("button", { type: "button", id: "older" }, "Older events");
  let before = null;

  async function load() {
    const query = `/audit?limit=${PAGE}${before === null ? "" : `&before=${before}`}`;
    const events = await call("GET", query);
    for (const e of events) {
      body.append(h("tr", {},
        h("td", {}, h("time", { datetime: e.time }, formatTime(e.time))),
        h("td", {}, e.action), h("td", {}, e.target),
        h("td", {}, actorName(names, e.actor)), h("td", {}, e.remote_address),
        h("td", { class: "num" }, e.count > 1 ? `×${e.count}` : "")));
      before = e.id;
    }
    more.hidden = events.length < PAGE;
  }
  more.addEventListener("click", () => load().catch((e) => notice(e.message)));
  await load();
  return [
    h("h1", { tabindex: "-1" }, "Audit trail"),
    h("p", { class: "hint" }, "Who changed what in this account, newest first. Values, secrets and signatures are never recorded."),
    h("div", { class: "scroll" }, h("table", { class: "list", id: "audit" },
      h("thead", {}, h("tr", {}, ["Time", "Action", "Target", "By", "From", "Repeats"].map((t) => h("th", { scope: "col" }, t)))),
      body)),
    more,
  ];
}
