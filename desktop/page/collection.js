  // Owns: collection labeling: plans, chunks through the batch routes, Pause and Stop.
  // Uses: shared.js, api.js, panels.js, labels.js, library.js.
  // Collection labeling: the user confirms a selection of design families once,
  // with its cost shown before Start, and the service's collection plan hands it
  // to batch labeling chunk by chunk. A plan never takes a family whose files all
  // show a label. This page carries each chunk's batch job through the batch
  // routes (upload, seal, checkout, receipt, import, ack), keeps the labels on the
  // designs before it reports the chunk done with /collection/ack, and shows the
  // progress with Pause and Stop in the panel and in the activity strip. The plan
  // lives in the service, so a reload or a restart picks it up again from
  // /collection/state.
  const collection = (() => {
    const panelDialog = $("collection-dialog");
    const FAMILY_LIMIT = 100;  // fingerprints in one design family of a plan
    const WORDS = {active: "Labeling your collection", paused: "Paused", complete: "The last plan is complete", stopped: "The last plan was stopped"};
    let plan = null;        // the latest plan summary, or null
    let runningPlan = false; // the chunk loop is under way
    let available = null;   // the account's credits, when known

    function say(text, error = false) {
      const note = $("collection-message");
      note.textContent = text || "";
      note.className = "message" + (error ? " error" : "");
      if (error && text && !panelDialog.open) notify(text, true);
    }

    // ---- the library's families

    // The families of the library as the library names them, each with whether
    // every one of its files shows a label.
    function families() {
      return familiesOf(designs.filter((d) => FINGERPRINT.test(d.id))).map((f) => ({
        key: f.key, name: f.name, files: f.designs.map((d) => d.id), labeled: f.designs.every((d) => !!d.label)}));
    }

    // A plan family holds at most 100 files: a larger family goes in parts, each
    // paid as a family.
    function planGroups(chosenFamilies) {
      const groups = [];
      for (const f of chosenFamilies) {
        const files = [...new Set(f.files)].sort();
        for (let i = 0; i < files.length; i += FAMILY_LIMIT) groups.push(files.slice(i, i + FAMILY_LIMIT));
      }
      return groups;
    }

    const scope = () => document.querySelector("input[name=collection-scope]:checked").value;

    function chosenFamilies() {
      const open = families().filter((f) => !f.labeled);
      if (scope() === "all") return open;
      const keys = new Set([...$("collection-list").querySelectorAll("input:checked")].map((b) => b.value));
      return open.filter((f) => keys.has(f.key));
    }

    function renderChoices() {
      const all = families();
      const open = all.filter((f) => !f.labeled);
      const files = open.reduce((n, f) => n + f.files.length, 0);
      const done = all.length - open.length;
      $("collection-all-text").textContent = open.length
        ? `Every family without a label (${plural(open.length, "family", "families")}, ${plural(files, "file", "files")})` +
          (done ? `; ${plural(done, "family is", "families are")} labeled already` : "")
        : `Every family without a label: none${all.length ? `, all ${plural(all.length, "family is", "families are")} labeled` : ""}`;
      const kept = new Set([...$("collection-list").querySelectorAll("input:checked")].map((b) => b.value));
      $("collection-list").replaceChildren(...all.map((f) => el("label", {},
        el("input", {type: "checkbox", value: f.key, checked: !f.labeled && kept.has(f.key), disabled: f.labeled, onchange: showCost}),
        el("span", {}, f.name),
        f.labeled ? el("span", {class: "labeled"}, "✓ labeled") : null,
        el("span", {class: "count"}, plural(f.files.length, "file", "files")))));
      showCost();
    }

    // What Start would cost: one credit per family of the plan.
    function showCost() {
      const chosenOnes = chosenFamilies();
      const cost = planGroups(chosenOnes).length;
      const line = $("collection-cost");
      const short = available !== null && cost > available;
      line.classList.toggle("short", short);
      line.textContent = cost === 0
        ? (scope() === "some" ? "Choose at least one design family." : "Nothing to label: every family has its label.") :
        `This plan labels ${plural(chosenOnes.length, "family", "families")} for ${plural(cost, "credit", "credits")}` +
        (available === null ? "." : `; you have ${plural(available, "credit", "credits")}.`) +
        (short ? " Buy credits or choose fewer families." : "");
      $("collection-start").disabled = cost === 0 || short || runningPlan;
    }

    // ---- the plan

    function show(summary) {
      plan = summary || null;
      const state = plan && plan.state;
      const open = state === "active" || state === "paused";
      $("collection-choose").classList.toggle("hidden", open);
      $("collection-start").classList.toggle("hidden", open);
      $("collection-pause").classList.toggle("hidden", state !== "active");
      $("collection-resume").classList.toggle("hidden", state !== "paused");
      $("collection-stop").classList.toggle("hidden", !open);
      $("collection-bar").classList.toggle("hidden", !plan);
      const waiting = families().filter((f) => !f.labeled).length;
      if (!plan) {
        $("collection-summary").textContent = waiting
          ? `${plural(waiting, "family has", "families have")} no label yet. Choose what to label, then start.`
          : designs.length ? "Every family in your library is labeled." : "Your library is empty: add designs first.";
      } else {
        const done = `${NUMBER.format(plan.offset)} of ${plural(plan.total, "family", "families")}`;
        $("collection-progress").max = Math.max(plan.total, 1);
        $("collection-progress").value = plan.offset;
        $("collection-count").textContent = done;
        let text = `${WORDS[state] || state}: ${done}.`;
        if (!open) {
          text += waiting ? ` ${plural(waiting, "family has", "families have")} no label yet: you can start a new plan below.`
            : " Every family in your library is labeled.";
        }
        $("collection-summary").textContent = text;
      }
      if (!open) $("collection-step").textContent = "";
      const entry = $("collection-open");
      entry.textContent = open ? `Label collection… (${plan.offset}/${plan.total})` : "Label collection…";
      if (open) {
        activity("collection", {title: state === "active" ? "Labeling your collection" : "Collection labeling paused",
          text: `${NUMBER.format(plan.offset)} of ${plural(plan.total, "family", "families")}`, value: plan.offset, max: plan.total,
          actions: [state === "active" ? {label: "Pause", run: () => { act("pause"); }} : {label: "Resume", run: () => { act("resume"); }},
            {label: "Stop", danger: true, run: () => { stopPlan(); }}, {label: "Show", run: () => { openPanel(); }}]});
      } else {
        activityDone("collection");
      }
      if (!open) renderChoices();
    }

    const step = (text) => { $("collection-step").textContent = text; };

    // Carries one batch job as far as it goes: upload and seal, pay from credits,
    // wait while the account service labels, take the labels onto the designs and
    // import them, acknowledge. True once the plan moved on.
    async function carryJob(job) {
      for (let round = 0; round < 900; round++) {
        if (!plan || plan.state !== "active") return false;
        const status = await api("/batch/wallet-status", {job});
        const count = status && Number.isFinite(status.families) ? plural(status.families, "family", "families") : "this batch";
        switch (status && status.state) {
          case "uploading": {
            step(`Sending ${count} to the account service…`);
            const files = (Array.isArray(status.groups) ? status.groups : []).flat();
            await api("/batch/upload", {job, files});
            await api("/batch/seal", {job});
            break;
          }
          case "checkout":
            step(`Paying for ${count}…`);
            await api("/batch/checkout", {job});
            break;
          case "ready": {
            step(`Taking in the labels of ${count}…`);
            const receipt = await api("/batch/receipt", {job});
            const entries = (Array.isArray(receipt.labels) ? receipt.labels : []).filter((e) => e && Array.isArray(e.files))
              .map((e) => ({files: e.files, key: e.label && typeof e.label === "object" && typeof e.label.key === "string" ? e.label.key : null, saved: e.label}));
            await keepLabels(entries, "collection");
            await api("/batch/import", {job});
            break;
          }
          case "imported": {
            await api("/batch/ack", {job});
            const answer = await api("/collection/ack", {job});
            show(answer.plan);
            return true;
          }
          case "cancelled":
            return true;  // /collection/next pauses the plan
          case undefined:
            throw new Error("The batch job could not be found.");
          default:
            step(`The account service is labeling ${count}…`);
            await pause(2000);
        }
      }
      return false;
    }

    // Moves the plan forward chunk by chunk while it is active.
    async function run() {
      if (runningPlan) return;
      runningPlan = true;
      try {
        for (;;) {
          const before = plan ? plan.offset : -1;
          const answer = await api("/collection/next");
          show(answer.plan);
          if (!plan || plan.state !== "active") break;
          if (answer.job) {
            if (!await carryJob(answer.job)) break;
          } else if (plan.offset === before) {
            break;  // nothing moved; the next attempt starts over from the plan
          }
        }
        if (plan && plan.state === "complete") say("Every chosen family is labeled.");
      } catch (error) {
        say(error.message, true);
      } finally {
        runningPlan = false;
        step("");
        refreshCredits();
        if (plan) show(plan);
      }
    }

    async function refreshCredits() {
      try {
        const state = await get("/state");
        available = Number.isSafeInteger(state.available) ? state.available : null;
      } catch { available = null; }
      if (panelDialog.open) showCost();
    }

    async function refresh() {
      try {
        const answer = await get("/collection/state");
        show(answer.plan);
        return true;
      } catch (error) {
        show(null);
        say(signedOut(error) ? "Sign in to label your collection." : error.message, !signedOut(error));
        return false;
      }
    }

    async function openPanel() {
      say("");
      if (!panelDialog.open) panelDialog.showModal();
      raiseStatus();
      renderChoices();
      if (!await refresh()) return;
      await refreshCredits();
      // Labels the account holds that this library does not show yet (after a
      // restore into a new browser, say) keep their families out of a plan.
      const unlabeled = families().filter((f) => !f.labeled).flatMap((f) => f.files);
      if (unlabeled.length && (!plan || (plan.state !== "active" && plan.state !== "paused"))) {
        step("Looking up the labels your account holds…");
        try { await recoverLabels(unlabeled, "account"); } catch { /* the plan's batches skip them */ }
        step("");
        show(plan);
      }
      if (plan && plan.state === "active") run();
    }

    async function start() {
      const chosenOnes = chosenFamilies();
      if (scope() === "some" && !chosenOnes.length) { say("Choose at least one design family.", true); return; }
      if (!chosenOnes.length) {
        say(designs.length ? "Every family in your library is labeled already." : "Your library is empty: add designs first.", true);
        return;
      }
      const groups = planGroups(chosenOnes);
      const button = $("collection-start");
      button.disabled = true;
      say("");
      try {
        const answer = await api("/collection/start", {groups});
        show(answer.plan);
        run();
      } catch (error) {
        say(error.message, true);
      } finally {
        showCost();
      }
    }

    async function act(action) {
      say("");
      try {
        const answer = await api("/collection/" + action);
        show(answer.plan);
        if (action === "resume") run();
      } catch (error) {
        say(error.message, true);
      }
    }

    function stopPlan() {
      if (confirm("Stop labeling the rest of this collection? Families already labeled keep their labels.")) act("stop");
    }

    document.querySelectorAll("input[name=collection-scope]").forEach((radio) => radio.addEventListener("change", () => {
      $("collection-list").classList.toggle("hidden", scope() !== "some");
      showCost();
    }));
    $("collection-start").addEventListener("click", start);
    $("collection-pause").addEventListener("click", () => act("pause"));
    $("collection-resume").addEventListener("click", () => act("resume"));
    $("collection-stop").addEventListener("click", stopPlan);
    $("collection-close").addEventListener("click", () => panelDialog.close());
    $("collection-done").addEventListener("click", () => panelDialog.close());
    $("collection-open").addEventListener("click", () => { openPanel(); });
    libraryListeners.push(() => { if (panelDialog.open && !(plan && (plan.state === "active" || plan.state === "paused"))) renderChoices(); });

    // A plan left active by an earlier page or an earlier run carries on.
    async function resumeActive() {
      if (await refresh() && plan && plan.state === "active") run();
    }
    return {resumeActive};
  })();
