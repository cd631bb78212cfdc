  // Owns: the labels kept on designs: keepLabels, labelText, delivery receipts,
  // recovery of labels the account finished, adoption of old labels.
  // Uses: shared.js, api.js, library.js (byId, library, renderSoon).
  // The one place for labels: the design's own record in the library (its member
  // `label`, see the storage section). Whatever labels a design (a labeling run,
  // collection labeling, the labels the account holds, a backup) keeps the label
  // there, so it shows on the design's card, in its details and in search, and
  // goes into the library backup and back with a restore.
  // A rotated copy takes its original's label ("copied", with `from` {id, name}
  // of the original): rotation never changes what a design shows.
  const LABEL_SOURCES = {
    run: "a labeling run", collection: "collection labeling", account: "your account's saved labels",
    backup: "a library backup", copied: "its original",
  };
  const isLabel = (value) => !!value && typeof value === "object" && !Array.isArray(value) && "saved" in value;

  // The words of a label as the account service saved it: its tags, else its name.
  function labelText(label) {
    const saved = label && label.saved;
    if (typeof saved === "string" && saved.trim()) return saved.trim();
    if (saved && typeof saved === "object") {
      const tags = Array.isArray(saved.tags) ? saved.tags.filter((t) => typeof t === "string" && t.trim()) : [];
      if (tags.length) return tags.join(", ");
      for (const key of ["name", "label", "title"]) if (typeof saved[key] === "string" && saved[key].trim()) return saved[key].trim();
    }
    return "labeled";
  }
  const labelOrigin = (label) => (label.source === "copied"
    ? `Copied from ${label.from && typeof label.from.name === "string" ? label.from.name : "its original"}, which it was rotated from`
    : `Labeled by ${LABEL_SOURCES[label.source] || "Quiltarium"}`) +
    (Number.isFinite(label.at) ? `, ${new Date(label.at).toLocaleString()}` : "");
  const labeled = (id) => { const d = byId.get(id); return !!(d && d.label); };

  // Keeps labels on the designs of the library. `entries` are [{files, key,
  // saved}]; with {replace: false} a design that holds a label keeps it. A
  // rotated copy without a label takes its original's new label as a copy.
  // Resolves to the number of designs that changed.
  async function keepLabels(entries, source, {replace = true} = {}) {
    const at = Date.now();
    const labels = new Map();
    for (const entry of entries) {
      if (!entry || !Array.isArray(entry.files)) continue;
      const label = {key: typeof entry.key === "string" ? entry.key : null,
        saved: entry.saved === undefined ? null : entry.saved, source, at};
      for (const id of entry.files) if (typeof id === "string" && byId.has(id)) labels.set(id, label);
    }
    for (const d of designs) {
      const from = d.rotatedFrom && !d.label && !labels.has(d.id) && labels.get(d.rotatedFrom);
      if (from) labels.set(d.id, {key: from.key, saved: from.saved, source: "copied", from: {id: d.rotatedFrom, name: byId.get(d.rotatedFrom).name}, at});
    }
    if (!labels.size) return 0;
    const changed = await storage.label(await library(), labels, {replace});
    // The records in memory take the same labels; the library is drawn again
    // soon, once for a burst of labels (a run keeps one per design).
    for (const [id, label] of labels) {
      const d = byId.get(id);
      if (d && (replace || !d.label)) d.label = label;
    }
    if (changed) renderSoon();
    return changed;
  }

  // The labels of an estimate's answer: `restored` by key, reached through
  // `aliases` from fingerprint to key.
  function restoredEntries(answer) {
    const restored = answer && answer.restored && typeof answer.restored === "object" ? answer.restored : {};
    const byKey = new Map();
    for (const [file, key] of Object.entries(answer && answer.aliases || {})) {
      if (typeof key !== "string" || !Object.hasOwn(restored, key)) continue;
      if (!byKey.has(key)) byKey.set(key, []);
      byKey.get(key).push(file);
    }
    return [...byKey].map(([key, files]) => ({key, files, saved: restored[key]}));
  }

  // A delivery receipt: the label is kept in the library first, then the service
  // confirms its delivery.
  async function confirmDelivery(receipt) {
    try {
      await api("/label/ack", {job: receipt.job, position: receipt.position, owner: receipt.owner});
      return null;
    } catch (error) {
      return `A finished label could not be confirmed yet (${error.message}). It is confirmed on the next estimate.`;
    }
  }

  // Takes in an estimate's answer: its restored labels, then its receipts.
  // Resolves to a message about a receipt that could not be confirmed, or null.
  async function settleEstimate(answer, source) {
    await keepLabels(restoredEntries(answer), source, {replace: false});
    let trouble = null;
    for (const receipt of answer.delivery_receipts || []) trouble = (await confirmDelivery(receipt)) || trouble;
    return trouble;
  }

  // Asks the account for the labels it holds for these designs of the library
  // that show none (an estimate costs nothing), and keeps them.
  async function recoverLabels(files, source = "account") {
    const missing = [...new Set(files)].filter((id) => byId.has(id) && !byId.get(id).label);
    if (!missing.length) return null;
    return settleEstimate(await api("/assess", {items: missing}), source);
  }

  // Labels kept by earlier versions of the page in stores of their own (the run's
  // in this browser's local storage, collection labeling's in a database of its
  // own) move onto the designs once; the old stores are removed after that.
  async function adoptOldLabels() {
    const RUN_LABELS = "quiltarium-labels", COLLECTION_LABELS = "quiltarium-collection-labels";
    try {
      const old = JSON.parse(localStorage.getItem(RUN_LABELS) || "null");
      if (old && typeof old === "object") {
        await keepLabels(Object.entries(old).filter(([, v]) => v && typeof v === "object")
          .map(([id, v]) => ({files: [id], key: v.key, saved: v.saved})), "run", {replace: false});
        localStorage.removeItem(RUN_LABELS);
      }
    } catch { /* tried again at the next start */ }
    try {
      if (typeof indexedDB.databases !== "function") return;
      if (!(await indexedDB.databases()).some((d) => d.name === COLLECTION_LABELS)) return;
      const db = await new Promise((resolve, reject) => {
        const request = indexedDB.open(COLLECTION_LABELS);
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
      });
      let entries = [];
      try {
        if (db.objectStoreNames.contains("labels")) {
          entries = await new Promise((resolve, reject) => {
            const all = db.transaction(["labels"]).objectStore("labels").getAll();
            all.onsuccess = () => resolve(all.result);
            all.onerror = () => reject(all.error);
          });
        }
      } finally { db.close(); }
      await keepLabels(entries.filter((e) => e && typeof e.id === "string")
        .map((e) => ({files: [e.id], key: null, saved: e.label})), "collection", {replace: false});
      indexedDB.deleteDatabase(COLLECTION_LABELS);
    } catch { /* tried again at the next start */ }
  }
