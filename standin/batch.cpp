// The stand-in's credit-funded batch labeling: batch/state, batch/config,
// batch/prepare, batch/wallet-status, batch/upload, batch/seal, batch/checkout,
// batch/receipt, batch/import, batch/ack and batch/cancel, and the control
// requests under /control/batch/ that let a test read the jobs, move a job to
// another state and change the batch configuration.
#include <algorithm>

#include "standin/internal.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"

namespace quiltarium::standin::detail {

namespace {

// These are the limits of one prepared batch: families per batch, fingerprints per family and
// fingerprints in all. prepare checks them in that order.
constexpr std::size_t MAX_CHUNK_FAMILIES = 5'000;
constexpr std::size_t MAX_FAMILY_SIZE = 100;
constexpr std::size_t MAX_CHUNK_FILES = 15'000;

// A fingerprint is exactly 64 lower-case hex digits. Upper-case digits are refused.
bool is_fingerprint(const json::value& value) {
    if (!value.is_string()) return false;
    std::string_view text = value.get_string();
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The job named by the body's `job`, if it belongs to this account.
BatchJob* job_of(Data& data, const Account& account, const json::object& body) {
    // A job of another customer is treated the same as an unknown job, so callers cannot tell the
    // two apart.
    const json::value* id = body.if_contains("job");
    if (!id || !id->is_string()) return nullptr;
    BatchJob* job = data.batch.find(id->get_string());
    return job && job->customer == account.customer ? job : nullptr;
}

std::chrono::milliseconds labeling_elapsed(const BatchJob& job) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 job.labeling_since);
}

// How far a paid job's labeling has come: the families labeled so far, and the
// whole seconds since it began. Every family of a job whose labels are ready
// or imported is labeled; none of a job that was not paid for.
std::pair<std::size_t, std::int64_t> progress(const BatchJob& job) {
    // Progress is linear in time: labeled = elapsed × families / labeling_for, capped at families.
    // With 4 families, labeling_for 4000 ms and 2500 ms elapsed, that gives 2500 × 4 / 4000 = 2
    // families and 2 whole seconds. A non-positive duration guards the division.
    const std::size_t families = job.groups.size();
    if (job.state == "ready" || job.state == "imported") return {families, 0};
    if (job.state != "labeling" || job.labeling_for.count() <= 0) return {0, 0};
    const std::chrono::milliseconds elapsed = labeling_elapsed(job);
    const auto labeled = static_cast<std::size_t>(elapsed.count() * static_cast<std::int64_t>(families) /
                                                  job.labeling_for.count());
    return {std::min(labeled, families), std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()};
}

json::object job_view(const BatchJob& job) {
    const auto [labeled, elapsed] = progress(job);
    json::object view{{"job", job.id},
                      {"state", job.state},
                      {"paid", job.paid},
                      {"families", job.groups.size()},
                      {"files", job.files},
                      {"uploaded", job.uploaded.size()},
                      {"labeled", labeled}};
    // elapsed_seconds is only reported while the job is labeling.
    if (job.state == "labeling") view["elapsed_seconds"] = elapsed;
    return view;
}

// A job that has labeled long enough is ready.
void settle(BatchJob& job) {
    // Callers settle a job before reading or changing it, so time alone moves labeling to ready.
    // No timer runs in the background.
    if (job.state == "labeling" && labeling_elapsed(job) >= job.labeling_for) job.state = "ready";
}

// Whether the account holds a label for the file, by a batch or a label request.
bool labeled(Data& data, const std::string& customer, const std::string& file) {
    // Indexing with operator[] creates an empty set for a customer seen for the first time, so
    // lookups never fail.
    return data.batch.labeled[customer].contains(file) || data.labeling.aliases[customer].contains(file);
}

Answer no_job() { return function_error(404, "Batch job not found"); }
Answer job_answer(const BatchJob& job) { return json_answer(200, job_view(job)); }

Answer prepare(Data& data, Account& account, const json::object& body) {
    const json::value* wallet = body.if_contains("wallet");
    // Only a body with wallet set to true is accepted. A missing flag, false or a non-boolean
    // value all get the same refusal.
    if (!wallet || !wallet->is_bool() || !wallet->get_bool())
        return function_error(400, "Only credit-funded batches can be prepared here");
    const json::value* request = body.if_contains("request_id");
    std::optional<std::string> request_id;
    // The stored request id is the value try_canonical_uuid returns. A non-string or unparsable
    // request_id ends in the 400 below.
    if (request && request->is_string()) request_id = try_canonical_uuid(request->get_string());
    if (!request_id) return function_error(400, "The request id must be a UUID");
    const json::value* groups = body.if_contains("groups");
    if (!groups || !groups->is_array() || groups->get_array().empty() ||
        groups->get_array().size() > MAX_CHUNK_FAMILIES)
        return function_error(400, "A batch holds 1 to 5000 design families");
    std::size_t files = 0;
    // seen spans the whole batch, so a fingerprint repeated in another family is refused just like
    // one repeated within its own family.
    std::set<std::string> seen;
    for (const json::value& family : groups->get_array()) {
        if (!family.is_array() || family.get_array().empty() || family.get_array().size() > MAX_FAMILY_SIZE)
            return function_error(400, "A design family holds 1 to 100 fingerprints");
        for (const json::value& file : family.get_array()) {
            if (!is_fingerprint(file) || !seen.insert(std::string(file.get_string())).second)
                return function_error(400, "Duplicate or invalid file fingerprint");
        }
        files += family.get_array().size();
    }
    if (files > MAX_CHUNK_FILES) return function_error(400, "A batch holds at most 15000 design files");

    // The same request id is the same batch: a retry after a lost answer.
    for (BatchJob& job : data.batch.jobs) {
        // Jobs are matched by customer and request id in any state, even cancelled or imported.
        // The families must be identical JSON, including order, for a retry to be accepted. Each
        // accepted retry only counts up prepares and returns the existing job.
        if (job.customer != account.customer || job.request_id != *request_id) continue;
        if (job.groups != groups->get_array())
            return function_error(409, "This request id was already used for other designs");
        ++job.prepares;
        return json_answer(200, json::object{{"job", job.id}, {"families", job.groups.size()}});
    }
    // If every fingerprint is already labeled, by an imported batch or by a label request, no job
    // is made and the answer is {"empty": true}. seen cannot be empty here because groups was
    // checked to be non-empty.
    if (std::all_of(seen.begin(), seen.end(), [&](const std::string& f) { return labeled(data, account.customer, f); }))
        return json_answer(200, json::object{{"empty", true}});

    BatchJob job;
    job.id = new_uuid();
    job.customer = account.customer;
    job.request_id = *request_id;
    job.groups = groups->get_array();
    job.files = files;
    data.batch.jobs.push_back(std::move(job));
    // A reference is taken after the push because job was moved from.
    const BatchJob& made = data.batch.jobs.back();
    return json_answer(200, json::object{{"job", made.id}, {"families", made.groups.size()}});
}

Answer upload(BatchJob& job, const json::object& body) {
    // Uploads are accepted only while the job is "uploading"; seal ends that phase.
    if (job.state != "uploading") return function_error(409, "This batch is no longer open for uploads");
    const json::value* files = body.if_contains("files");
    if (!files || !files->is_array()) return function_error(400, "files must be a list of fingerprints");
    std::set<std::string> wanted;
    for (const json::value& family : job.groups)
        for (const json::value& file : family.get_array()) wanted.insert(std::string(file.get_string()));
    // Files are recorded one by one. If a foreign file is met, those listed before it stay
    // recorded in uploaded even though the answer is 400. Repeated files collapse in the set.
    for (const json::value& file : files->get_array()) {
        if (!file.is_string() || !wanted.contains(std::string(file.get_string())))
            return function_error(400, "A file that is not part of this batch was uploaded");
        job.uploaded.insert(std::string(file.get_string()));
    }
    return job_answer(job);
}

Answer checkout(const Data& data, Account& account, BatchJob& job) {
    if (job.state != "checkout" || job.paid) return function_error(409, "This batch is not waiting for checkout");
    // A batch costs one credit per family. With 3 families and 5 credits the account keeps 2. With
    // a batch pace of 500 ms the job then labels for 1500 ms; with no pace it is ready at once.
    const auto cost = static_cast<std::int64_t>(job.groups.size());
    if (account.credits < cost) return function_error(402, "Not enough credits for this batch");
    account.credits -= cost;
    job.paid = true;
    job.state = "ready";
    if (data.settings.batch_pace_ms > 0) {
        job.state = "labeling";
        job.labeling_since = std::chrono::steady_clock::now();
        job.labeling_for = std::chrono::milliseconds(data.settings.batch_pace_ms * cost);
    }
    json::object answer = job_view(job);
    answer["available"] = account.credits;
    return json_answer(200, answer);
}

std::vector<std::string> files_of(const json::value& family) {
    std::vector<std::string> files;
    for (const json::value& file : family.get_array()) files.emplace_back(file.get_string());
    return files;
}

// The label of one design family of a batch, in the shape of a label request's
// saved label.
json::object family_label(const std::string& customer, const json::value& family) {
    // The key comes from label_key over the customer and the family's files. The name uses the
    // first 8 characters of the first fingerprint; prepare guarantees every family has at least
    // one.
    const std::vector<std::string> files = files_of(family);
    return json::object{{"key", label_key(customer, files)},
                        {"name", "Design " + files.front().substr(0, 8)},
                        {"tags", json::array{"embroidery", "stand-in", "collection"}},
                        {"files", family}};
}

// The labels of a paid batch: one per design family, derived from its files.
Answer receipt(const BatchJob& job) {
    // The same checks guard receipt and import: a paid job whose labels are ready or already
    // imported.
    if (!job.paid || (job.state != "ready" && job.state != "imported"))
        return function_error(409, "The labels of this batch are not ready");
    json::array labels;
    for (const json::value& family : job.groups)
        labels.push_back(json::object{{"files", family}, {"label", family_label(job.customer, family)}});
    json::object answer = job_view(job);
    answer["labels"] = std::move(labels);
    return json_answer(200, answer);
}

Answer import(Data& data, BatchJob& job) {
    if (!job.paid || (job.state != "ready" && job.state != "imported"))
        return function_error(409, "The labels of this batch are not ready");
    // Import may be repeated on an imported job. The fingerprints go into the customer's labeled
    // set, so a later prepare of the same files answers empty, and each family label is kept
    // through keep_label.
    job.state = "imported";
    // The account keeps the labels: a later restore hands them back.
    std::set<std::string>& imported = data.batch.labeled[job.customer];
    for (const json::value& family : job.groups) {
        const std::vector<std::string> files = files_of(family);
        imported.insert(files.begin(), files.end());
        json::object label = family_label(job.customer, family);
        const std::string key(label.at("key").get_string());
        keep_label(data.labeling, job.customer, files, key, std::move(label));
    }
    return job_answer(job);
}

Answer cancel(BatchJob& job) {
    // A job that is not paid and not imported can be cancelled from any other state. It stays in
    // the job list with state "cancelled".
    if (job.paid) return function_error(409, "A paid batch cannot be cancelled");
    if (job.state == "imported") return function_error(409, "This batch is already imported");
    job.state = "cancelled";
    return job_answer(job);
}

// The control view adds the members a test needs to check prepare retries and acknowledgement.
json::object control_view(const BatchJob& job) {
    json::object view = job_view(job);
    view["customer"] = job.customer;
    view["request_id"] = job.request_id;
    view["groups"] = job.groups;
    view["acknowledged"] = job.acknowledged;
    view["prepares"] = job.prepares;
    return view;
}

}  // namespace

BatchJob* BatchData::find(std::string_view job) {
    // Ids are compared in the form try_canonical_uuid returns, and an id it cannot parse finds
    // nothing.
    const std::optional<std::string> id = try_canonical_uuid(job);
    if (!id) return nullptr;
    for (BatchJob& candidate : jobs)
        if (candidate.id == *id) return &candidate;
    return nullptr;
}

std::optional<Answer> serve_batch(Data& data, Account& account, std::string_view operation,
                                 json::object& body) {
    // nullopt for operations outside this table lets serve_function try the next handler, and
    // after that the pass-through echo.
    if (operation == "batch/config") return json_answer(200, data.batch.config);
    if (operation == "batch/state") {
        json::array open;
        for (const BatchJob& job : data.batch.jobs) {
            // Imported and cancelled jobs are left out, so only jobs still needing work are
            // listed.
            if (job.customer == account.customer && job.state != "imported" && job.state != "cancelled")
                open.push_back(json::value(job.id));
        }
        return json_answer(200, json::object{{"jobs", std::move(open)}});
    }
    if (operation == "batch/prepare") return prepare(data, account, body);

    // Only these operations name a job. Other batch/ operations, such as batch/wallet-submit,
    // return nullopt from here.
    static constexpr std::string_view JOB_OPERATIONS[] = {
        "batch/wallet-status", "batch/upload", "batch/seal",   "batch/checkout",
        "batch/receipt",       "batch/import", "batch/ack",    "batch/cancel"};
    if (std::find(std::begin(JOB_OPERATIONS), std::end(JOB_OPERATIONS), operation) ==
        std::end(JOB_OPERATIONS))
        return std::nullopt;
    BatchJob* job = job_of(data, account, body);
    if (job) settle(*job);
    // An unknown job has no status: the empty answer.
    if (operation == "batch/wallet-status") {
        if (!job) return json_answer(200, json::object{});
        json::object view = job_view(*job);
        view["groups"] = job->groups;  // what the page has to upload
        return json_answer(200, view);
    }
    if (!job) return no_job();
    if (operation == "batch/upload") return upload(*job, body);
    if (operation == "batch/seal") {
        if (job->state != "uploading") return function_error(409, "This batch is already sealed");
        // Since uploaded only ever holds fingerprints of this job and fingerprints are unique,
        // equal sizes mean every file was uploaded.
        if (job->uploaded.size() != job->files) return function_error(409, "Upload every design of the batch first");
        job->state = "checkout";
        return job_answer(*job);
    }
    if (operation == "batch/checkout") return checkout(data, account, *job);
    if (operation == "batch/receipt") return receipt(*job);
    if (operation == "batch/import") return import(data, *job);
    if (operation == "batch/ack") {
        // Acknowledging needs an imported job. It only sets the flag and can be repeated.
        if (job->state != "imported") return function_error(409, "Import the labels of this batch first");
        job->acknowledged = true;
        return job_answer(*job);
    }
    // Every other name in JOB_OPERATIONS is handled above, so only batch/cancel reaches here.
    return cancel(*job);
}

std::optional<Answer> control_batch(Data& data, const Incoming& request, std::string_view path) {
    if (!path.starts_with("/control/batch/")) return std::nullopt;
    const bool post = request.method == "POST";
    // The body is parsed only when a branch needs it. An empty body counts as an empty object.
    auto body = [&]() -> json::value {
        return request.body.empty() ? json::value(json::object{}) : parse_json(request.body);
    };
    if (path == "/control/batch/jobs") {
        json::array jobs;
        for (BatchJob& job : data.batch.jobs) {
            // Every job is settled before the report, so tests see ready jobs without having to
            // touch them first.
            settle(job);
            jobs.push_back(control_view(job));
        }
        return json_answer(200, json::object{{"jobs", std::move(jobs)}});
    }
    if (path == "/control/batch/config") {
        // POST replaces the whole configuration with the parsed body, whatever its shape. GET only
        // reads it.
        if (post) data.batch.config = body();
        return json_answer(200, data.batch.config);
    }
    // Only POST is accepted here. Any other method falls through to the 404 at the end.
    if (path == "/control/batch/job" && post) {
        const json::value change = body();
        const json::object* members = change.if_object();
        const json::value* id = members ? members->if_contains("job") : nullptr;
        BatchJob* job = id && id->is_string() ? data.batch.find(id->get_string()) : nullptr;
        if (!job) return json_answer(404, json::object{{"error", "batch job: unknown 'job'"}});
        // state and paid are applied as given, with no check on transitions, so a test can put a
        // job into any state.
        if (const json::value* state = members->if_contains("state")) {
            if (!state->is_string()) throw UserError("batch job: 'state' must be a text");
            job->state = std::string(state->get_string());
        }
        if (const json::value* paid = members->if_contains("paid")) {
            if (!paid->is_bool()) throw UserError("batch job: 'paid' must be true or false");
            job->paid = paid->get_bool();
        }
        // A job put into "labeling" here labels at the batch pace from now on
        // (a minute a family without one), unless it was labeling already.
        if (job->state == "labeling" && job->labeling_for.count() <= 0) {
            const std::int64_t pace = data.settings.batch_pace_ms > 0 ? data.settings.batch_pace_ms : 60'000;
            job->labeling_since = std::chrono::steady_clock::now();
            job->labeling_for = std::chrono::milliseconds(pace * static_cast<std::int64_t>(job->groups.size()));
        }
        if (const json::value* elapsed = members->if_contains("elapsed_ms")) {
            if (!elapsed->is_int64() || elapsed->get_int64() < 0 || job->state != "labeling")
                throw UserError("batch job: 'elapsed_ms' must be a whole number of milliseconds, for a labeling job");
            // elapsed_ms moves the start back in time. With 3 families over 180000 ms, an
            // elapsed_ms of 120000 shows 2 families labeled. The settle below turns the job ready
            // at once when elapsed_ms reaches the full duration.
            job->labeling_since = std::chrono::steady_clock::now() - std::chrono::milliseconds(elapsed->get_int64());
        }
        settle(*job);
        return json_answer(200, control_view(*job));
    }
    return json_answer(404, json::object{{"error", "Not found"}});
}

}  // namespace quiltarium::standin::detail
