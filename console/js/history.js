// A set's versions, newest first, a page at a time: a diff between any two,
// and restore.
import { actorName, call, credentialNames, preview, setPath } from "./api.js";
import { diffMaps, diffView } from "./diff.js";
import { confirmDialog, formatTime, h, notice } from "./dom.js";

const PAGE = 100;

export async function historyView(name) {
  const result = h("div", { id: "diff", "aria-live": "polite" });
  const pick = { a: undefined, b: undefined };
  const body = h("tbody");
  const more = h("button", { type: "button", class: "quiet", id: "older" }, "Older versions");
  let before = null;

  async function compare() {
    result.replaceChildren(h("p", { class: "loading" }, "Comparing…"));
    try {
      const [a, b] = await Promise.all([pick.a, pick.b].map((n) => call("GET", `${setPath(name)}/versions/${n}`)));
      const order = (await preview({ ...(a.key_values || {}), ...(b.key_values || {}) })).keys;
      result.replaceChildren(
        h("h2", {}, `Version ${a.version} → version ${b.version}`),
        diffView(diffMaps(a.key_values, b.key_values, order), { beforeLabel: `v${a.version}`, afterLabel: `v${b.version}` }));
    } catch (e) {
      result.replaceChildren();
      notice(e.message);
    }
  }

  async function restore(v) {
    const ok = await confirmDialog({
      title: `Restore version ${v.version} of ${name}?`,
      message: `The values of version ${v.version} become the current values of "${name}", as a new version; later versions stay in the history.`,
      action: `Restore version ${v.version}`,
    });
    if (!ok) return;
    try {
      await call("POST", `${setPath(name)}/versions/${v.version}/restore`);
      location.hash = `#/sets/${name}`;
    } catch (e) {
      notice(e.message);
    }
  }

  const radio = (side, v) => h("input", {
    type: "radio", name: `side-${side}`, value: String(v.version), checked: pick[side] === v.version,
    "aria-label": `Compare ${side === "a" ? "from" : "to"} version ${v.version}`,
    onchange: () => { pick[side] = v.version; },
  });
  const row = (v) => h("tr", {},
    h("td", { class: "pick" }, radio("a", v)), h("td", { class: "pick" }, radio("b", v)),
    h("th", { scope: "row", class: "num" }, String(v.version)),
    h("td", {}, h("time", { datetime: v.time }, formatTime(v.time))),
    h("td", {}, v.action), h("td", {}, actorName(names, v.actor)),
    h("td", { class: "num" }, String(v.key_count)),
    h("td", {}, h("code", { title: v.hash }, v.hash.slice(0, 12))),
    h("td", {}, v.action === "delete" ? "" : h("button", { type: "button", class: "quiet", onclick: () => restore(v) }, "Restore")));

  // Versions numbered below `below` (all when null), newest first.
  const page = (below) => call("GET",
    `${setPath(name)}/versions?limit=${PAGE}${below === null ? "" : `&before=${below}`}`);
  const [names, first] = await Promise.all([credentialNames(), page(null)]);
  pick.a = first[1]?.version ?? first[0]?.version;
  pick.b = first[0]?.version;

  function append(versions) {
    for (const v of versions) {
      body.append(row(v));
      before = v.version;
    }
    more.hidden = versions.length < PAGE || before <= 1;
  }
  more.addEventListener("click", async () => {
    more.disabled = true;
    try {
      append(await page(before));
    } catch (e) {
      notice(e.message);
    } finally {
      more.disabled = false;
    }
  });
  append(first);

  return [
    h("div", { class: "heading" },
      h("h1", { tabindex: "-1" }, `History of ${name}`),
      h("a", { class: "button quiet", href: `#/sets/${name}` }, `Back to ${name}`)),
    first.length === 0 ? h("p", {}, "No versions recorded.") : [
      h("div", { class: "scroll" }, h("table", { class: "list", id: "versions" },
        h("thead", {}, h("tr", {}, ["From", "To", "Version", "Time", "Change", "By", "Keys", "Hash", ""].map((t) => h("th", { scope: "col" }, t)))),
        body)),
      h("div", { class: "actions" },
        h("button", { type: "button", id: "compare", onclick: compare }, "Compare"), more),
      result,
    ],
  ];
}
