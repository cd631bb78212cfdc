// Owns: the library store: the browser database "quiltarium-v2" and the global
// QuiltariumStorage (open, read, add, update, label, remove, asset).
// Uses: IndexedDB only; nothing else of the page.
// The design library lives in the browser database "quiltarium-v2": the store
// `designs` keeps one record per design file (its SHA-256 fingerprint is the key)
// and the store `assets` keeps the file bytes under the same key. A design record:
// {id, name, format, size, added, family, picture (data URL), figures
// ({stitches, colors, minX, minY, maxX, maxY, width, height}, 0.1 mm),
// colorsApproximate, pesVersion, label, rotatedFrom (the fingerprint of the
// design a rotated copy was made from), unreadable}; records from older pages
// lack the picture members until the page makes their picture once; a design
// whose file the service's reader refuses has no picture members and keeps the
// reader's reason in `unreadable`. `label` is the one
// place where a design's label is kept, whatever brought it (a labeling run,
// collection labeling, the account's saved labels, a backup):
// {key, saved (the label as the account service gave it), source, at, and for a
// label a rotated copy took from its original, from: {id, name}}. The
// library actions of the desktop host read it through QuiltariumStorage without
// knowing the page's schema.
window.QuiltariumStorage = Object.freeze((() => {
  const NAME = "quiltarium-v2";
  const STORES = ["designs", "assets"];

  const done = (request) => new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
  const finished = (tx) => new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error || new Error("The library change was cancelled."));
  });
  const complete = (db) => STORES.every((s) => db.objectStoreNames.contains(s));

  // Opens the library, creating its stores when missing. Another script may have
  // opened the database without a version first, which creates it with no stores
  // at all; then the stores are added in a version one higher.
  function open() {
    return new Promise((resolve, reject) => {
      const first = indexedDB.open(NAME);
      first.onupgradeneeded = () => {
        for (const s of STORES) first.result.createObjectStore(s, {keyPath: "id"});
      };
      first.onerror = () => reject(first.error);
      first.onsuccess = () => {
        const db = first.result;
        if (complete(db)) return resolve(db);
        const version = db.version + 1;
        db.close();
        const upgrade = indexedDB.open(NAME, version);
        upgrade.onupgradeneeded = () => {
          for (const s of STORES)
            if (!upgrade.result.objectStoreNames.contains(s)) upgrade.result.createObjectStore(s, {keyPath: "id"});
        };
        upgrade.onerror = () => reject(upgrade.error);
        upgrade.onsuccess = () => resolve(upgrade.result);
      };
    });
  }

  // Resolves to null when nothing is saved, else to {assets, designs}. With
  // {lazy: true} the assets are listed by key and size only, without their bytes.
  async function read(db, options = {}) {
    if (!complete(db)) return null;
    const tx = db.transaction(STORES, "readonly");
    const designs = done(tx.objectStore("designs").getAll());
    const assets = options && options.lazy
      ? done(tx.objectStore("assets").getAllKeys()).then((keys) => keys.map((id) => ({id})))
      : done(tx.objectStore("assets").getAll());
    const [d, a] = await Promise.all([designs, assets, finished(tx)]);
    return d.length === 0 && a.length === 0 ? null : {assets: a, designs: d};
  }

  // Adds designs with their assets in one transaction. A record whose key is
  // already present is left as it is: nothing in the library is overwritten.
  // Resolves to the number of designs added. The requests are all placed at once
  // (a refused add of a present key is not an error of the transaction), so that
  // a large batch does not wait for one round trip per design.
  async function add(db, entries) {
    const tx = db.transaction(STORES, "readwrite");
    const designs = tx.objectStore("designs"), assets = tx.objectStore("assets");
    let added = 0;
    const keep = (request, onAdded) => {
      request.onsuccess = onAdded;
      request.onerror = (event) => {
        if (request.error && request.error.name === "ConstraintError") { event.preventDefault(); event.stopPropagation(); }
      };
    };
    for (const {design, asset} of entries) {
      keep(designs.add(design), () => { added++; });
      keep(assets.add(asset), () => {});
    }
    await finished(tx);
    return added;
  }

  // Stores the pictures and figures of designs already in the library, or the
  // reason a design has none ({id, unreadable}); nothing else of a record
  // changes, and a record removed meanwhile stays removed.
  async function update(db, records) {
    const tx = db.transaction(["designs"], "readwrite");
    const designs = tx.objectStore("designs");
    for (const record of records) {
      const current = await done(designs.get(record.id));
      if (!current) continue;
      designs.put(record.unreadable ? {...current, unreadable: record.unreadable}
        : {...current, picture: record.picture, figures: record.figures,
          colorsApproximate: record.colorsApproximate, pesVersion: record.pesVersion, unreadable: undefined});
    }
    await finished(tx);
  }

  // Sets the label of designs in the library, given a Map from fingerprint to
  // label; a design not in the library is skipped, and with {replace: false} so
  // is one that holds a label already. Resolves to the number of designs changed.
  async function label(db, labels, {replace = true} = {}) {
    const tx = db.transaction(["designs"], "readwrite");
    const designs = tx.objectStore("designs");
    let changed = 0;
    for (const [id, value] of labels) {
      const request = designs.get(id);
      request.onsuccess = () => {
        const current = request.result;
        if (!current || (!replace && current.label)) return;
        designs.put({...current, label: value});
        changed++;
      };
    }
    await finished(tx);
    return changed;
  }

  // Removes designs with their assets in one transaction.
  async function remove(db, ids) {
    const tx = db.transaction(STORES, "readwrite");
    for (const id of Array.isArray(ids) ? ids : [ids]) {
      tx.objectStore("designs").delete(id);
      tx.objectStore("assets").delete(id);
    }
    await finished(tx);
  }

  async function asset(db, id) {
    const tx = db.transaction(["assets"], "readonly");
    const record = await done(tx.objectStore("assets").get(id));
    if (!record) throw new Error("This design's file is missing from the library.");
    return record.data;
  }

  return {NAME, open, read, add, update, label, remove, asset};
})());
