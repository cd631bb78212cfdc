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
  //
  // A batch is paid for as a whole when it starts. While the account service
  // labels it, the plan shows the families labeled so far, for how long, and
  // about how long the rest takes. A plan stopped after its batch was paid goes
  // on collecting that batch (/collection/deliver names it) until its labels are
  // on the designs, after a reload or a restart too: no credit is spent for
  // labels that never arrive. Only then can a new plan start.
  const collection = (() => {
    const panelDialog = $("collection-dialog");
    const FAMILY_LIMIT = 100;  // fingerprints in one design family of a plan
    const WORDS = {active: "Labeling your collection", paused: "Paused", complete: "The last plan is complete", stopped: "The last plan was stopped"};
    let plan = null;        // the latest plan summary, or null
    let runningPlan = false; // the chunk loop is under way
    let working = null;     // the chunk loop's promise while it runs
    let available = null;   // the account's credits, when known
    // The paid batch of a stopped plan being collected: {job, families (null
    // until known), arrived (families whose labels came)}; null otherwise.
    let delivery = null;
    let inBatch = 0;        // families of the batch under way labeled so far
    const since = new Map(); // job -> when this page first saw it labeling

    // "45 seconds", "6 minutes", "1 hour 5 minutes".
    function duration(seconds) {
      const s = Math.max(0, Math.round(seconds));
      if (s < 60) return plural(s, "second", "seconds");
      if (s < 3600) return plural(Math.round(s / 60), "minute", "minutes");
      const minutes = Math.round((s % 3600) / 60);
      return plural(Math.floor(s / 3600), "hour", "hours") + (minutes ? " " + plural(minutes, "minute", "minutes") : "");
    }
    const paidFor = (n) => n === null ? "the families already paid for" : `the ${plural(n, "family", "families")} already paid for`;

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
      $("collection-charge").textContent = cost === 0 ? ""
        : `Start takes ${cost === 1 ? "this credit" : `these ${NUMBER.format(cost)} credits`} at once, before the families are labeled.`;
      $("collection-start").disabled = cost === 0 || short || runningPlan || !!delivery;
    }

    // ---- the plan

    function show(summary) {
      plan = summary || null;
      const state = plan && plan.state;
      const open = state === "active" || state === "paused";
      if (delivery && delivery.job && state === "stopped") { showDelivery(); return; }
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
        const labeled = plan.offset + (state === "active" ? inBatch : 0);
        const done = `${NUMBER.format(labeled)} of ${plural(plan.total, "family", "families")}`;
        $("collection-progress").max = Math.max(plan.total, 1);
        $("collection-progress").value = labeled;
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
        const labeled = plan.offset + (state === "active" ? inBatch : 0);
        activity("collection", {title: state === "active" ? "Labeling your collection" : "Collection labeling paused",
          text: `${NUMBER.format(labeled)} of ${plural(plan.total, "family", "families")}`, value: labeled, max: plan.total,
          actions: [state === "active" ? {label: "Pause", run: () => { act("pause"); }} : {label: "Resume", run: () => { act("resume"); }},
            {label: "Stop", danger: true, run: () => { stopPlan(); }}, {label: "Show", run: () => { openPanel(); }}]});
      } else {
        activityDone("collection");
      }
      if (!open) renderChoices();
    }

    // A stopped plan whose paid batch is still being collected.
    function showDelivery() {
      const families = delivery.families;
      const labeled = Math.min(inBatch, families ?? inBatch);
      $("collection-choose").classList.add("hidden");
      $("collection-start").classList.add("hidden");
      for (const id of ["collection-pause", "collection-resume", "collection-stop"]) $(id).classList.add("hidden");
      $("collection-bar").classList.remove("hidden");
      $("collection-progress").max = Math.max(families ?? 1, 1);
      $("collection-progress").value = labeled;
      $("collection-count").textContent = families === null ? "" : `${NUMBER.format(labeled)} of ${plural(families, "family", "families")}`;
      $("collection-summary").textContent = `Stopping: ${paidFor(families)} ${families === 1 ? "is" : "are"} being labeled.`;
      $("collection-open").textContent = "Label collection… (stopping)";
      activity("collection", {title: "Stopping collection labeling",
        text: families === null ? "Finishing the paid batch" : `${NUMBER.format(labeled)} of ${plural(families, "family", "families")} already paid for`,
        value: labeled, max: families ?? 1, actions: [{label: "Show", run: () => { openPanel(); }}]});
    }

    const step = (text) => { $("collection-step").textContent = text; };

    // What the account service has told of a batch it is labeling: the families
    // labeled so far, for how long, and about how long the rest takes at that pace.
    function labelingProgress(job, status, count) {
      const families = Number.isSafeInteger(status.families) ? status.families : null;
      const labeled = Number.isSafeInteger(status.labeled) && status.labeled >= 0 ? Math.min(status.labeled, families ?? status.labeled) : null;
      if (!since.has(job)) since.set(job, Date.now());
      const elapsed = Number.isFinite(status.elapsed_seconds) && status.elapsed_seconds >= 0
        ? status.elapsed_seconds : (Date.now() - since.get(job)) / 1000;
      inBatch = labeled ?? 0;
      let text = labeled === null || families === null ? `The account service is labeling ${count}`
        : `The account service has labeled ${NUMBER.format(labeled)} of ${count} so far`;
      text += `, for ${duration(elapsed)}`;
      if (labeled && families !== null && elapsed > 0) {
        const rest = elapsed * (families - labeled) / labeled;
        text += labeled >= families ? "; the labels are on their way." : `; about ${duration(rest)} to go.`;
      } else {
        text += "; how long the rest takes shows once the first families are labeled.";
      }
      return text;
    }

    // Carries one batch job as far as it goes: upload and seal, pay from credits,
    // wait while the account service labels, take the labels onto the designs and
    // import them, acknowledge. True once the plan moved on. Collecting the paid
    // batch of a stopped plan (`stopping`), it never uploads or pays: a batch that
    // still waits for either is left for /collection/deliver to cancel.
    async function carryJob(job, stopping = false) {
      for (let round = 0; round < 900; round++) {
        if (!stopping && (!plan || plan.state !== "active")) return false;
        const status = await api("/batch/wallet-status", {job});
        const count = status && Number.isFinite(status.families) ? plural(status.families, "family", "families") : "this batch";
        if (stopping && status && Number.isSafeInteger(status.families)) delivery.families = status.families;
        if (stopping && status && (status.state === "uploading" || (status.state === "checkout" && !status.paid))) return false;
        switch (status && status.state) {
          case "uploading": {
            step(`Sending ${count} to the account service…`);
            const files = (Array.isArray(status.groups) ? status.groups : []).flat();
            await api("/batch/upload", {job, files});
            await api("/batch/seal", {job});
            break;
          }
          case "checkout":
            if (stopping) {
              step("The account service is taking the payment…");
              show(plan);
              await pause(2000);
              break;
            }
            step(`Paying for ${count}…`);
            await api("/batch/checkout", {job});
            break;
          case "ready": {
            step(`Taking in the labels of ${count}…`);
            const receipt = await api("/batch/receipt", {job});
            const entries = (Array.isArray(receipt.labels) ? receipt.labels : []).filter((e) => e && Array.isArray(e.files))
              .map((e) => ({files: e.files, key: e.label && typeof e.label === "object" && typeof e.label.key === "string" ? e.label.key : null, saved: e.label}));
            await keepLabels(entries, "collection");
            if (stopping) delivery.arrived = entries.length;
            await api("/batch/import", {job});
            break;
          }
          case "imported": {
            await api("/batch/ack", {job});
            const answer = await api("/collection/ack", {job});
            inBatch = 0;
            since.delete(job);
            show(answer.plan);
            return true;
          }
          case "cancelled":
            return true;  // /collection/next pauses the plan
          case undefined:
            throw new Error("The batch job could not be found.");
          default:
            step(labelingProgress(job, status, count));
            show(plan);
            await pause(2000);
        }
      }
      return false;
    }

    // Moves the plan forward chunk by chunk while it is active.
    function run() {
      if (!runningPlan) working = runChunks();
      return working;
    }
    async function runChunks() {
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
        inBatch = 0;
        step("");
        refreshCredits();
        if (plan) show(plan);
      }
    }

    // Collects the paid batch of a stopped plan until its labels are on the
    // designs and the plan has counted it, once the chunk loop has let go of it.
    // A failure is tried again a few times, and then on the next reload or
    // opening of the panel.
    async function deliver() {
      if (delivery) return;
      delivery = {job: (plan && plan.job) || null, families: null, arrived: null};
      try {
        await working;
        for (let failures = 0; ;) {
          try {
            const answer = await api("/collection/deliver");
            if (!answer.job) {
              const arrived = delivery.arrived;
              delivery = null;
              show(answer.plan);
              if (arrived !== null) {
                say(`Stopped: the ${plural(arrived, "family", "families")} paid for ${arrived === 1 ? "is" : "are"} labeled, ` +
                  `and ${arrived === 1 ? "its labels are" : "their labels are"} on your designs.`);
              }
              return;
            }
            delivery.job = answer.job;
            show(answer.plan);
            if (!await carryJob(answer.job, true)) await pause(2000);
            failures = 0;
          } catch (error) {
            if (++failures > 3) throw error;
            say(error.message, true);
            await pause(5000);
          }
        }
      } catch (error) {
        say(error.message, true);
      } finally {
        delivery = null;
        inBatch = 0;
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
      else if (stoppedWithJob()) deliver();
    }

    const stoppedWithJob = () => !!(plan && plan.state === "stopped" && plan.job);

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
        // A batch of the stopped plan may still be open at the account service.
        if (plan && plan.state === "stopped") deliver();
      } finally {
        showCost();
      }
    }

    async function act(action) {
      say("");
      try {
        const answer = await api("/collection/" + action);
        plan = answer.plan || null;
        // A batch paid before the stop is collected from here on.
        if (action === "stop" && stoppedWithJob()) deliver();
        show(answer.plan);
        if (action === "resume") run();
      } catch (error) {
        say(error.message, true);
      }
    }

    function stopPlan() {
      if (confirm("Stop labeling the rest of this collection? Families already labeled keep their labels, and a batch already paid for is still labeled.")) act("stop");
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
    libraryListeners.push(() => { if (panelDialog.open && !delivery && !(plan && (plan.state === "active" || plan.state === "paused"))) renderChoices(); });

    // A plan left active by an earlier page or an earlier run carries on.
    async function resumeActive() {
      if (!await refresh()) return;
      if (plan && plan.state === "active") run();
      else if (stoppedWithJob()) deliver();
    }
    return {resumeActive};
  })();
