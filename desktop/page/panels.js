  // Owns: the dialog panel (panel, closed), the progress bar (progress, busy,
  // conflicting), the activity strip, and design families (familiesOf).
  // Uses: shared.js.
  function panel(title, {wide = false} = {}) {
    $("panel-title").textContent = title;
    const body = el("div", {class: "panel-body"});
    $("panel-slot").replaceChildren(body);
    dialog.classList.toggle("wide-panel", wide);
    if (!dialog.open) dialog.showModal();
    raiseStatus();
    return body;
  }
  $("panel-close").addEventListener("click", () => dialog.close());

  const closed = (body) => !body.isConnected || !dialog.open;

  // Progress of long work. One at a time: the controls that would start another
  // long job or change the library underneath are disabled meanwhile.
  const conflicts = new Set();
  const conflicting = (element) => { conflicts.add(element); if (busy()) element.disabled = true; return element; };
  let running = null;
  const busy = () => running !== null;
  function progress(title) {
    const box = $("progress");
    const bar = box.querySelector("progress"), text = box.querySelector(".progress-text");
    box.querySelector(".progress-title").textContent = title;
    box.classList.remove("hidden");
    box.setAttribute("aria-busy", "true");
    const job = {};
    running = job;
    for (const c of conflicts) if (c.isConnected) c.disabled = true;
    document.querySelectorAll("[data-conflicting]").forEach((c) => { c.disabled = true; });
    let shown = -1;
    job.step = (done, total) => {
      if (running !== job) return;
      bar.max = Math.max(total, 1);
      bar.value = done;
      if (done !== shown) text.textContent = `${done} of ${total}`;
      shown = done;
    };
    job.finish = () => {
      if (running !== job) return;
      running = null;
      box.classList.add("hidden");
      box.removeAttribute("aria-busy");
      for (const c of conflicts) c.disabled = false;
      document.querySelectorAll("[data-conflicting]").forEach((c) => { c.disabled = false; });
    };
    job.step(0, 0);
    return job;
  }

  // Paid work under way: one entry per kind of work (a labeling run, collection
  // labeling) with its progress and its way out, shown under the toolbar so that
  // it stays in sight while its panel is closed and while the library scrolls.
  function activity(id, {title, text, value = 0, max = 1, actions = []}) {
    let entry = document.getElementById(`activity-${id}`);
    if (!entry) {
      entry = el("div", {class: "activity", id: `activity-${id}`});
      $("activity").append(entry);
    }
    entry.replaceChildren(
      el("span", {class: "activity-title"}, title),
      el("progress", {max: Math.max(1, max), value: Math.min(value, Math.max(1, max))}),
      el("span", {class: "activity-text"}, text),
      ...actions.map((a) => el("button", {type: "button", class: a.danger ? "danger" : "", onclick: a.run}, a.label)));
  }
  const activityDone = (id) => { const entry = document.getElementById(`activity-${id}`); if (entry) entry.remove(); };
  // The strip stays at the top of the window while the library scrolls; the
  // library's own bar of selected designs sticks just below it.
  new ResizeObserver(() => document.documentElement.style.setProperty("--activity-height", `${$("activity").offsetHeight}px`))
    .observe($("activity"));

  // Design families: the files of one design in several formats and its
  // rotations. Every part of the page groups and names them alike: the key is
  // the record's `family` (the original's name in lower case), the name that of
  // the family's original as the user wrote it, and the original comes first.
  const familyKey = (d) => d.family || stem(d.name).toLowerCase();
  const isOriginal = (d) => stem(d.name).toLowerCase() === familyKey(d);
  const byName = (a, b) => a.name.localeCompare(b.name, undefined, {sensitivity: "base", numeric: true});
  const byFamilyName = (a, b) => a.name.localeCompare(b.name, undefined, {sensitivity: "base", numeric: true});
  function familiesOf(list, order = byName) {
    const byKey = new Map();
    for (const d of list) {
      const key = familyKey(d);
      if (!byKey.has(key)) byKey.set(key, []);
      byKey.get(key).push(d);
    }
    return [...byKey].map(([key, members]) => {
      members.sort((a, b) => (isOriginal(b) - isOriginal(a)) || order(a, b) || byName(a, b));
      return {key, name: stem(members[0].name), designs: members};
    }).sort(byFamilyName);
  }
