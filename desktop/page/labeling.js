  // Owns: paid labeling of a selection: estimate, runs, progress, resume.
  // Uses: shared.js, api.js, panels.js, labels.js, library.js (designs, byId,
  // chosen, searchWords, matchesWords), account.js (refreshAccount),
  // QuiltariumPictures.
  // Paid labeling from the library: the estimate of a selection (the drawer
  // opens with the designs ticked in the library, and searches like the
  // library), a run that labels one design family after another, its progress,
  // result, Pause, Resume and Cancel in sight from Start to the end (at the top
  // of the drawer and in the activity strip), delivery receipts confirmed once
  // the label is on the design, and the resume of an active run after a reload
  // or a restart of the service; a paused run stays paused across a reload. At the
  // end of a run, and at a resume, the labels that the account finished while
  // the page was away are asked for again, so every paid label reaches its design.
  const labeling = (() => {
    const STILL_PROCESSING = "Recognition is still being processed. Resume shortly to check its saved result.";
    const MAX_WAIT_SECONDS = 300;
    const RECENT_JOBS = 20;  // finished runs whose labels a start looks for
    const drawer = $("labeling-panel");

    let account = null;       // the latest account state
    let quote = null;         // the latest estimate
    let alreadyLabeled = 0;   // families of the selection labeled before the estimate
    // The run shown: {id, position, count, groups, failures, stopped (cancelled),
    // paused, over, driving (a loop steps it), wake (ends the loop's wait)}.
    let current = null;
    const PAUSED_KEY = "quiltarium-paused-runs";  // the runs paused by the user
    const picked = new Set(); // the designs ticked in the drawer

    function say(text, error = false) {
      const note = $("labeling-message");
      note.textContent = text || "";
      note.className = "message" + (error ? " error" : "");
    }
    function show(part) {
      for (const id of ["labeling-select", "labeling-quote"]) $(id).classList.toggle("hidden", id !== part);
    }
    const open = () => !drawer.classList.contains("hidden");

    // ---- the picture sent with a family

    async function pictureOf(design, fallbackName) {
      if (design) {
        try {
          const url = await pictures.pictureDataUrl(design);
          if (typeof url === "string" && url.startsWith("data:image/png")) return url;
        } catch { /* the placeholder below stands in */ }
      }
      const canvas = document.createElement("canvas");
      canvas.width = 192;
      canvas.height = 128;
      const g = canvas.getContext("2d");
      g.fillStyle = "#eef2ec";
      g.fillRect(0, 0, canvas.width, canvas.height);
      g.fillStyle = "#31514b";
      g.font = "14px sans-serif";
      g.textAlign = "center";
      g.fillText(String(design ? design.name : fallbackName).slice(0, 28), canvas.width / 2, canvas.height / 2);
      return canvas.toDataURL("image/png");
    }

    // ---- selection

    function renderSelection() {
      const list = $("labeling-families");
      for (const id of picked) if (!byId.has(id)) picked.delete(id);
      const words = searchWords($("labeling-search").value);
      const shown = familiesOf(words.length ? designs.filter((d) => matchesWords(d, words)) : designs);
      $("labeling-all-text").textContent = words.length ? "All shown" : "All designs";
      $("labeling-no-match").textContent = words.length && !shown.length && designs.length
        ? `No designs match “${$("labeling-search").value.trim()}”.` : "";
      list.replaceChildren(...shown.map((family) => {
        const inner = el("ul", {}, ...family.designs.map((d) => el("li", {"data-id": d.id},
          el("label", {}, el("input", {type: "checkbox", class: "labeling-design", value: d.id, checked: picked.has(d.id),
            onchange: (event) => { if (event.target.checked) picked.add(d.id); else picked.delete(d.id); syncBoxes(); }}), " ", d.name),
          d.label ? el("span", {class: "labeled", title: labelOrigin(d.label)}, "✓ " + labelText(d.label)) : null)));
        const familyBox = el("input", {type: "checkbox", class: "labeling-family", onchange: (event) => {
          for (const d of family.designs) if (event.target.checked) picked.add(d.id); else picked.delete(d.id);
          for (const box of inner.querySelectorAll("input.labeling-design")) box.checked = event.target.checked;
          syncBoxes();
        }});
        familyBox.dataset.family = family.key;
        return el("li", {}, el("label", {}, familyBox, " ", family.name), inner);
      }));
      syncBoxes();
    }

    // The family boxes, "All designs" (or "All shown") and the count follow the
    // designs' boxes; designs that a search hides stay selected.
    function syncBoxes() {
      const all = [...$("labeling-families").querySelectorAll("input.labeling-design")];
      const shownOn = all.filter((b) => b.checked).length;
      for (const family of $("labeling-families").querySelectorAll("input.labeling-family")) {
        const boxes = [...family.closest("li").querySelectorAll("input.labeling-design")];
        const on = boxes.filter((b) => b.checked).length;
        family.checked = on > 0 && on === boxes.length;
        family.indeterminate = on > 0 && on < boxes.length;
      }
      const on = picked.size;
      $("labeling-all").checked = shownOn > 0 && shownOn === all.length;
      $("labeling-all").indeterminate = shownOn > 0 && shownOn < all.length;
      $("labeling-all").disabled = all.length === 0;
      const done = [...picked].filter(labeled).length;
      const hidden = on - shownOn;
      $("labeling-count").textContent = on ? `${NUMBER.format(on)} selected` + (done ? `, ${NUMBER.format(done)} labeled already` : "") +
        (hidden ? `, ${NUMBER.format(hidden)} not shown by the search` : "") : "";
      $("labeling-estimate").disabled = on === 0 || !!(current && !current.over);
    }

    // ---- the estimate

    async function estimate() {
      // In the drawer's order, which is the library's; designs that a search
      // hides count as well.
      const items = familiesOf(designs).flatMap((family) => family.designs.map((d) => d.id)).filter((id) => picked.has(id));
      const wanted = items.filter((id) => !labeled(id));
      alreadyLabeled = new Set(items.filter(labeled).map((id) => byId.get(id).label.key || id)).size;
      if (!wanted.length) { say("Every selected design is labeled already."); return; }
      // A family is labeled together: the selected files of one family form one group.
      const byFamily = new Map();
      for (const id of wanted) {
        const key = familyKey(byId.get(id));
        if (!byFamily.has(key)) byFamily.set(key, []);
        byFamily.get(key).push(id);
      }
      $("labeling-estimate").disabled = true;
      say("Estimating…");
      let trouble;
      try {
        account = await get("/state");
        quote = await api("/assess", {items: wanted, groups: [...byFamily.values()]});
        trouble = await settleEstimate(quote, "account");
      } catch (error) {
        say(error.message, true);
        $("labeling-estimate").disabled = false;
        return;
      }
      say(trouble || "", !!trouble);
      showQuote();
    }

    function blockedNames() {
      const blocked = new Set();
      for (const failure of (account && Array.isArray(account.label_failures) ? account.label_failures : []))
        if (failure && failure.blocked && Array.isArray(failure.files)) for (const f of failure.files) blocked.add(f);
      return [...picked].filter((id) => blocked.has(id)).map((id) => (byId.get(id) || {name: id}).name);
    }

    // The estimate in one sentence: "4 families, 4 credits; 246 left afterwards."
    function costSentence(needed, credits, available) {
      if (needed === 0) return "Nothing to pay: every selected family is labeled already.";
      const cost = `${plural(needed, "family", "families")}, ${plural(credits, "credit", "credits")}`;
      return credits > available
        ? `${cost}; you have ${plural(available, "credit", "credits")}, ${NUMBER.format(credits - available)} too few.`
        : `${cost}; ${NUMBER.format(available - credits)} left afterwards.`;
    }

    function showQuote() {
      const available = account && typeof account.available === "number" ? account.available : 0;
      const free = Object.keys(quote.restored || {}).length + alreadyLabeled;
      $("labeling-cost").textContent = costSentence(quote.needed, quote.credits, available);
      $("labeling-free").textContent = free
        ? `${plural(free, "family is", "families are")} labeled already and ${free === 1 ? "costs" : "cost"} nothing.` : "";
      const blocked = blockedNames();
      $("labeling-blocked").textContent = blocked.length ? `Needs review, left out: ${blocked.join(", ")}` : "";
      $("labeling-blocked").classList.toggle("hidden", blocked.length === 0);
      $("labeling-start").disabled = quote.needed === 0 || quote.credits > available;
      if (quote.needed === 0) say("Every selected design is labeled already.");
      else if (quote.credits > available) say("Not enough organization credits", true);
      show("labeling-quote");
      renderSelection();
    }

    async function startRun() {
      $("labeling-start").disabled = true;
      let job;
      try {
        job = (await api("/begin", {quote: quote.quote})).job;
      } catch (error) {
        say(error.message, true);
        $("labeling-start").disabled = false;
        return;
      }
      await drive(newRun({id: job, position: 0, count: quote.groups.length, groups: quote.groups}));
    }

    // ---- the run

    const newRun = (run) => ({...run, failures: 0, stopped: false, paused: false, over: false, driving: false, wake: null});
    const runText = (run) => `Labeling design ${NUMBER.format(Math.min(run.position + 1, run.count))} of ${NUMBER.format(run.count)}`;
    const PAUSED_TEXT = "Paused. Nothing is sent until you resume; the run goes on with the next design then.";

    // What the account service's queue says about a design, in the page's words.
    function queueText(state, wait) {
      const next = wait ? `next check in ${wait} s.` : "checking again now.";
      switch (state) {
        case "waiting": return `This design waits its turn at the labeling service; ${next}`;
        case "leased": case "dispatched": return `The labeling service is working on this design; ${next}`;
        case "settling": return `The labeling service is finishing this design; ${next}`;
        default: return `This design is queued at the labeling service; ${next}`;
      }
    }

    // The runs the user paused, by id: a paused run stays paused after a reload.
    function pausedRuns() {
      try { const ids = JSON.parse(localStorage.getItem(PAUSED_KEY) || "[]"); return Array.isArray(ids) ? ids : []; }
      catch { return []; }
    }
    function keepPaused(id, paused) {
      const ids = pausedRuns().filter((other) => other !== id);
      if (paused) ids.push(id);
      try { localStorage.setItem(PAUSED_KEY, JSON.stringify(ids.slice(-RECENT_JOBS))); } catch { /* paused for this visit */ }
    }

    // The run's progress and its ways out, in the drawer and in the activity strip.
    function showRun(run, text, wait = "") {
      $("labeling-run").classList.remove("hidden");
      $("labeling-progress").max = Math.max(1, run.count);
      $("labeling-progress").value = run.position;
      $("labeling-progress-text").textContent = text;
      $("labeling-wait").textContent = wait;
      // Resumable: paused, or halted by a failure.
      const resumable = !run.over && (run.paused || !run.driving);
      $("labeling-cancel").classList.toggle("hidden", run.over);
      $("labeling-cancel").disabled = run.over;
      $("labeling-pause").classList.toggle("hidden", run.over || resumable);
      $("labeling-resume").classList.toggle("hidden", !resumable);
      $("labeling-again").classList.toggle("hidden", !run.over);
      const title = run.over ? "Labeling" : run.paused ? "Labeling paused" : run.driving ? "Labeling designs" : "Labeling stopped";
      const actions = run.over
        ? [{label: "Dismiss", run: () => activityDone("labeling")}]
        : [resumable ? {label: "Resume", run: () => { resumeRun(); }} : {label: "Pause", run: () => { pauseRun(); }},
          {label: "Cancel run", danger: true, run: () => { cancelRun(); }}, {label: "Show", run: () => { openPanel(); }}];
      activity("labeling", {title, text: wait ? `${text} · ${wait}` : text, value: run.position, max: run.count, actions});
    }

    // Waits, unless the run is paused or cancelled meanwhile.
    function nap(run, ms) {
      return new Promise((resolve) => {
        const timer = setTimeout(() => { run.wake = null; resolve(); }, ms);
        run.wake = () => { clearTimeout(timer); run.wake = null; resolve(); };
      });
    }

    // Steps the run until it ends, fails, is paused or is cancelled. One loop at
    // a time steps a run: a Resume while a step of it is still under way lets
    // that loop go on.
    async function drive(run) {
      current = run;
      run.paused = false;
      keepPaused(run.id, false);
      show(null);
      say("");
      if (run.driving) { showRun(run, runText(run)); return; }
      run.driving = true;
      try {
        await stepThrough(run);
      } finally {
        run.driving = false;
      }
      if (run.paused && !run.stopped && !run.over && current === run) showRun(run, runText(run), PAUSED_TEXT);
    }

    async function stepThrough(mine) {
      let ended = false;  // the service says the run is no longer active
      while (!mine.stopped && !mine.paused && mine.position < mine.count) {
        showRun(mine, runText(mine));
        const group = mine.groups[mine.position];
        const design = byId.get(group.files[0]);
        let answer;
        try {
          answer = await api("/step", {job: mine.id, position: mine.position,
            image: await pictureOf(design, group.key), file_name: design ? design.name : undefined});
        } catch (error) {
          if (mine.stopped) return;
          if (error.message === STILL_PROCESSING) {
            showRun(mine, runText(mine), "The labeling service is still working on this design; checking again shortly…");
            await nap(mine, 3000);
            continue;
          }
          say(error.message, true);
          mine.driving = false;
          showRun(mine, runText(mine), "Stopped: " + error.message);
          return;
        }
        if (answer.pending) {
          if (mine.stopped) return;
          const wait = Math.min(MAX_WAIT_SECONDS, Math.max(0, Number(answer.retry_after) || 0));
          showRun(mine, runText(mine), answer.queue_state === undefined
            ? `The labeling service is busy; trying again in ${wait} s.`
            : queueText(answer.queue_state, wait));
          await nap(mine, wait * 1000);
          continue;
        }
        // A settled answer is kept even when the run was paused or cancelled
        // meanwhile: its label is paid for.
        if (answer.saved !== undefined) await keepLabels([{files: group.files, key: answer.key, saved: answer.saved}], "run");
        if (answer.delivery_receipt) {
          const trouble = await confirmDelivery(answer.delivery_receipt);
          if (trouble) say(trouble, true);
        }
        if (answer.failed) { mine.failures++; say("A design could not be labeled; no credit was used.", true); }
        mine.position = Math.max(mine.position, Number(answer.position) || 0);
        if (answer.status !== "active") { ended = true; break; }
      }
      // A Pause that came during the last step does not hold back the result.
      if (mine.stopped || (mine.paused && !ended && mine.position < mine.count)) return;
      mine.paused = false;
      await finishRun(mine, mine.position >= mine.count
        ? `Labeling finished: ${NUMBER.format(mine.count)} of ${NUMBER.format(mine.count)} ${mine.count === 1 ? "design" : "designs"}.`
        : "Labeling ended.");
    }

    // The end of a run: every label it paid for is asked for once more, since a
    // label whose answer was lost (a reload while the account service finished
    // it) reaches the page only so.
    async function finishRun(run, text) {
      run.over = true;
      keepPaused(run.id, false);
      showRun(run, text, "Bringing the labels onto your designs…");
      let trouble = null;
      try {
        trouble = await recoverLabels(run.groups.slice(0, run.position).flatMap((g) => g.files), "run");
      } catch (error) {
        trouble = `The labels could not all be fetched yet (${failureText(error)}). They are fetched again with the next estimate.`;
      }
      refreshAccount();  // the credits the run took leave the balance shown
      if (current !== run) return;
      const shown = run.groups.slice(0, run.position).flatMap((g) => g.files).filter(labeled).length;
      showRun(run, text, shown === 1 ? "1 design file shows its label in the library."
        : shown ? `${NUMBER.format(shown)} design files show their label in the library.`
        : run.position ? "No labels have arrived yet; they are fetched again with the next estimate."
        : "No design was labeled.");
      if (trouble) say(trouble, true);
      else if (!run.failures) say("");
      picked.clear();
      renderSelection();
      show("labeling-select");
    }

    // Pause: no further step is sent; a wait between steps ends at once. The run
    // stays active at the account service and goes on at Resume.
    function pauseRun() {
      const run = current;
      if (!run || run.over || run.paused) return;
      run.paused = true;
      keepPaused(run.id, true);
      if (run.wake) run.wake();
      if (run.driving) showRun(run, runText(run), "Pausing after the design under way…");
      else showRun(run, runText(run), PAUSED_TEXT);
    }

    function resumeRun() {
      if (current && !current.over && !current.stopped) drive(current);
    }

    async function cancelRun() {
      const run = current;
      if (!run || run.over || run.stopped) return;
      $("labeling-cancel").disabled = true;
      try {
        await api("/cancel", {job: run.id});
      } catch (error) {
        say(error.message, true);
        $("labeling-cancel").disabled = false;
        return;
      }
      run.stopped = true;
      if (run.wake) run.wake();
      // A step answered while Cancel was on its way has moved the run on: the
      // labels up to the stored position are brought in.
      try {
        const job = ((await get("/state")).jobs || []).find((j) => j && j.id === run.id);
        if (job && Number.isInteger(job.position)) run.position = Math.min(run.count, Math.max(run.position, job.position));
      } catch { /* the position the page knows stands */ }
      if (current !== run) return;
      await finishRun(run, "The run was cancelled.");
    }

    // Labels of recent runs that finished while no page followed them (a reload
    // during the last step): asked for once at the start.
    async function recoverFinished(jobs) {
      const files = jobs.slice(-RECENT_JOBS).flatMap((job) =>
        (Array.isArray(job.groups) ? job.groups : []).slice(0, Number(job.position) || 0)
          .flatMap((g) => (g && Array.isArray(g.files) ? g.files : [])));
      try { await recoverLabels(files, "run"); } catch { /* fetched with the next estimate */ }
    }

    // The active run of this account, if any: resumed at its stored position. A run of
    // one group is first recovered through the estimate, which may find it done.
    async function resumeActive() {
      try { account = await get("/state"); } catch { return false; }
      const jobs = (account.jobs || []).filter((j) => j && Array.isArray(j.groups));
      await recoverFinished(jobs.filter((j) => j.status !== "active"));
      const active = jobs.filter((j) => j.status === "active");
      if (!active.length) return false;
      const job = active[active.length - 1];
      const run = newRun({id: job.id, position: job.position, count: job.keys.length, groups: job.groups});
      if (pausedRuns().includes(job.id)) {
        // Paused by the user before the reload: shown, not stepped, and not
        // asked about at the account service.
        current = run;
        run.paused = true;
        show(null);
        showRun(run, runText(run), PAUSED_TEXT);
        return true;
      }
      if (job.groups.length === 1) {
        try {
          await settleEstimate(await api("/assess", {items: job.groups[0].files, recoverQueueJob: job.id}), "run");
          account = await get("/state");
        } catch (error) {
          say(error.message, true);
        }
        const now = (account.jobs || []).find((j) => j.id === job.id);
        if (!now || now.status !== "active") { renderSelection(); return false; }
      }
      openPanel();
      await drive(run);
      return true;
    }

    // `fromLibrary`: opened with "Label designs…", so the designs ticked in
    // the library become the drawer's selection (when any are ticked), all in
    // sight: the drawer's search starts empty then.
    function openPanel(fromLibrary = false) {
      if (fromLibrary && chosen.size && (!current || current.over)) {
        picked.clear();
        for (const id of chosen) picked.add(id);
        $("labeling-search").value = "";
      }
      drawer.classList.remove("hidden");
      renderSelection();
      if (!current || current.over) { say(""); show("labeling-select"); }
    }

    $("labeling-close").addEventListener("click", () => drawer.classList.add("hidden"));
    $("labeling-search").addEventListener("input", renderSelection);
    $("labeling-all").addEventListener("change", (event) => {
      for (const box of $("labeling-families").querySelectorAll("input.labeling-design")) {
        box.checked = event.target.checked;
        if (box.checked) picked.add(box.value); else picked.delete(box.value);
      }
      syncBoxes();
    });
    $("labeling-estimate").addEventListener("click", () => { estimate(); });
    $("labeling-back").addEventListener("click", () => { say(""); show("labeling-select"); });
    $("labeling-start").addEventListener("click", () => { startRun(); });
    $("labeling-cancel").addEventListener("click", () => { cancelRun(); });
    $("labeling-pause").addEventListener("click", pauseRun);
    $("labeling-resume").addEventListener("click", resumeRun);
    $("labeling-again").addEventListener("click", () => {
      $("labeling-run").classList.add("hidden");
      activityDone("labeling");
      current = null;
      say("");
      show("labeling-select");
      syncBoxes();
    });
    $("labeling-open").addEventListener("click", () => {
      openPanel(true);
      if (!current) resumeActive();
    });
    libraryListeners.push(() => { if (open()) renderSelection(); });

    return {resumeActive};
  })();
