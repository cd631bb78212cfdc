  // Owns: paid labeling of a selection: estimate, runs, progress, resume.
  // Uses: shared.js, api.js, panels.js, labels.js, library.js, QuiltariumPictures.
  // Paid labeling from the library: the estimate of a selection, a run that
  // labels one design family after another, its progress, result and Cancel in
  // sight from Start to the end (at the top of the drawer and in the activity
  // strip), delivery receipts confirmed once the label is on the design, and the
  // resume of an active run after a reload or a restart of the service. At the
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
    let current = null;       // the run shown: {id, position, count, groups, stopped, over}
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
      list.replaceChildren(...familiesOf(designs).map((family) => {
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

    // The family boxes, "All designs" and the count follow the designs' boxes.
    function syncBoxes() {
      const all = [...$("labeling-families").querySelectorAll("input.labeling-design")];
      for (const family of $("labeling-families").querySelectorAll("input.labeling-family")) {
        const boxes = [...family.closest("li").querySelectorAll("input.labeling-design")];
        const on = boxes.filter((b) => b.checked).length;
        family.checked = on > 0 && on === boxes.length;
        family.indeterminate = on > 0 && on < boxes.length;
      }
      const on = picked.size;
      $("labeling-all").checked = on > 0 && on === all.length;
      $("labeling-all").indeterminate = on > 0 && on < all.length;
      const done = [...picked].filter(labeled).length;
      $("labeling-count").textContent = on ? `${on} selected` + (done ? `, ${done} labeled already` : "") : "";
      $("labeling-estimate").disabled = on === 0 || !!(current && !current.over);
    }

    // ---- the estimate

    async function estimate() {
      // In the drawer's order, which is the library's.
      const items = [...$("labeling-families").querySelectorAll("input.labeling-design")]
        .map((box) => box.value).filter((id) => picked.has(id) && byId.has(id));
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

    function showQuote() {
      const available = account && typeof account.available === "number" ? account.available : 0;
      $("labeling-restored").textContent = String(Object.keys(quote.restored || {}).length + alreadyLabeled);
      $("labeling-needed").textContent = String(quote.needed);
      $("labeling-credits").textContent = `${quote.credits} of ${available} available`;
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
      await drive({id: job, position: 0, count: quote.groups.length, groups: quote.groups});
    }

    // ---- the run

    const runText = (run) => `Labeling design ${Math.min(run.position + 1, run.count)} of ${run.count}`;

    // The run's progress and its way out, in the drawer and in the activity strip.
    function showRun(run, text, wait = "") {
      $("labeling-run").classList.remove("hidden");
      $("labeling-progress").max = Math.max(1, run.count);
      $("labeling-progress").value = run.position;
      $("labeling-progress-text").textContent = text;
      $("labeling-wait").textContent = wait;
      $("labeling-cancel").classList.toggle("hidden", run.over);
      $("labeling-cancel").disabled = run.over;
      $("labeling-again").classList.toggle("hidden", !run.over);
      activity("labeling", {title: run.over ? "Labeling" : "Labeling designs", text: wait ? `${text} · ${wait}` : text,
        value: run.position, max: run.count, actions: run.over
          ? [{label: "Dismiss", run: () => activityDone("labeling")}]
          : [{label: "Cancel run", danger: true, run: () => { cancelRun(); }}, {label: "Show", run: () => { openPanel(); }}]});
    }

    async function drive(run) {
      current = {...run, stopped: false, over: false};
      const mine = current;
      show(null);
      say("");
      $("labeling-resume").classList.add("hidden");
      let failures = 0;
      while (!mine.stopped && mine.position < mine.count) {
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
            showRun(mine, runText(mine), "Still being processed; checking again shortly…");
            await pause(3000);
            continue;
          }
          say(error.message, true);
          showRun(mine, runText(mine), "Stopped: " + error.message);
          $("labeling-resume").classList.remove("hidden");
          return;
        }
        if (mine.stopped) return;
        if (answer.pending) {
          const wait = Math.min(MAX_WAIT_SECONDS, Math.max(0, Number(answer.retry_after) || 0));
          showRun(mine, runText(mine), answer.queue_state === undefined
            ? `The labeling service is busy; trying again in ${wait} s.`
            : `Waiting in the queue (${answer.queue_state}); next check in ${wait} s.`);
          await pause(wait * 1000);
          continue;
        }
        if (answer.saved !== undefined) await keepLabels([{files: group.files, key: answer.key, saved: answer.saved}], "run");
        if (answer.delivery_receipt) {
          const trouble = await confirmDelivery(answer.delivery_receipt);
          if (trouble) say(trouble, true);
        }
        if (answer.failed) { failures++; say("A design could not be labeled; no credit was used.", true); }
        mine.position = answer.position;
        if (answer.status !== "active") break;
      }
      if (mine.stopped) return;
      await finishRun(mine, mine.position >= mine.count
        ? `Labeling finished: ${mine.count} of ${mine.count} ${mine.count === 1 ? "design" : "designs"}.`
        : "Labeling ended.", failures);
    }

    // The end of a run: every label it paid for is asked for once more, since a
    // label whose answer was lost (a reload while the account service finished
    // it) reaches the page only so.
    async function finishRun(run, text, failures = 0) {
      run.over = true;
      showRun(run, text, "Bringing the labels onto your designs…");
      let trouble = null;
      try {
        trouble = await recoverLabels(run.groups.slice(0, run.position).flatMap((g) => g.files), "run");
      } catch (error) {
        trouble = `The labels could not all be fetched yet (${error.message}). They are fetched again with the next estimate.`;
      }
      if (current !== run) return;
      const shown = run.groups.slice(0, run.position).flatMap((g) => g.files).filter(labeled).length;
      showRun(run, text, shown === 1 ? "1 design file shows its label in the library."
        : shown ? `${NUMBER.format(shown)} design files show their label in the library.` : "");
      if (trouble) say(trouble, true);
      else if (!failures) say("");
      picked.clear();
      renderSelection();
      show("labeling-select");
    }

    async function cancelRun() {
      if (!current || current.over) return;
      const run = current;
      $("labeling-cancel").disabled = true;
      try {
        await api("/cancel", {job: run.id});
      } catch (error) {
        say(error.message, true);
        $("labeling-cancel").disabled = false;
        return;
      }
      run.stopped = true;
      await finishRun({...run, stopped: false}, "The run was cancelled.");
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
      await drive({id: job.id, position: job.position, count: job.keys.length, groups: job.groups});
      return true;
    }

    function openPanel() {
      drawer.classList.remove("hidden");
      renderSelection();
      if (!current || current.over) { say(""); show("labeling-select"); }
    }

    $("labeling-close").addEventListener("click", () => drawer.classList.add("hidden"));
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
    $("labeling-resume").addEventListener("click", () => { if (current && !current.over) drive(current); });
    $("labeling-again").addEventListener("click", () => {
      $("labeling-run").classList.add("hidden");
      activityDone("labeling");
      current = null;
      say("");
      show("labeling-select");
      syncBoxes();
    });
    $("labeling-open").addEventListener("click", () => {
      openPanel();
      if (!current) resumeActive();
    });
    libraryListeners.push(() => { if (open()) renderSelection(); });

    return {resumeActive};
  })();
