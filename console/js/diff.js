// Differences between two versions of a set's map, key by key, in the
// order the YAML text writes the keys.
import { h } from "./dom.js";

// [{key, kind: "added"|"removed"|"changed"|"same", before, after}]
export function diffMaps(before, after, order) {
  before = before || {};
  after = after || {};
  const keys = order || [...new Set([...Object.keys(before), ...Object.keys(after)])].sort();
  return keys.map((key) => {
    const inBefore = Object.hasOwn(before, key);
    const inAfter = Object.hasOwn(after, key);
    let kind = "same";
    if (!inBefore) kind = "added";
    else if (!inAfter) kind = "removed";
    else if (before[key] !== after[key]) kind = "changed";
    return { key, kind, before: before[key], after: after[key] };
  });
}

const MARK = { added: "+", removed: "−", changed: "~", same: " " };

// A table of the changed keys; values stay hidden until "Show values".
export function diffView(rows, { beforeLabel, afterLabel }) {
  const changed = rows.filter((r) => r.kind !== "same");
  if (changed.length === 0) return h("p", { class: "diff-none" }, "No differences.");
  const table = h("table", { class: "diff masked" },
    h("thead", {}, h("tr", {}, h("th", { scope: "col" }, ""), h("th", { scope: "col" }, "Key"),
      h("th", { scope: "col" }, beforeLabel), h("th", { scope: "col" }, afterLabel))),
    h("tbody", {}, changed.map((r) => h("tr", { class: `diff-${r.kind}` },
      h("td", { class: "mark", "aria-label": r.kind }, MARK[r.kind]),
      h("th", { scope: "row" }, r.key),
      h("td", {}, h("span", { class: "value" }, r.before ?? "")),
      h("td", {}, h("span", { class: "value" }, r.after ?? ""))))));
  const toggle = h("input", { type: "checkbox", onchange: (e) => table.classList.toggle("masked", !e.target.checked) });
  return h("div", { class: "diff-wrap" },
    h("label", { class: "toggle" }, toggle, " Show values"),
    h("div", { class: "scroll" }, table),
    h("p", { class: "summary" }, `${changed.length} key${changed.length === 1 ? "" : "s"} differ`));
}
