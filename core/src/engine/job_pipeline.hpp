#pragma once

// One job's road from the claim to the spooler: resume by journal phase, printer match,
// download with retries and fresh links, file checks, the "sending" confirmation, the print on
// the blocking pool and the hand-over to the spooler watch.

#include <memory>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "common/result.hpp"
#include "engine/engine.hpp"
#include "json/json.hpp"

namespace tavrel::engine {

// What a run does with the journal's phase for its job.
struct ResumeAction {
  enum class Kind {
    Fresh,        // no entry, or claimed: the whole road
    Interrupted,  // submitting: the print may or may not have happened, report "uncertain"
    Watch,        // submitted: follow the spooler job `os_job_id`
    Resend,       // done: send the stored final report again
  };
  Kind kind = Kind::Fresh;
  std::string os_job_id;  // Watch
  std::string status;     // Resend
  json::Json detail;      // Resend: the detail stored with the done phase
};
// `entry` is a copy of the job's journal entry, none when the journal does not know the job.
ResumeAction resume_action(const std::optional<Entry>& entry);

// Reserves the job's id and its spool name among the active jobs; false when a task already
// holds the id.
bool reserve_job(Engine& engine, const std::string& job_id);

// Starts the job's task on `executor` once its id is reserved, so neither the claim limit nor
// reconciliation can see a started job as absent. False (and nothing started) when a task
// already holds the id.
bool start_job_task(std::shared_ptr<Engine> engine, api::ClaimedJob job,
                    const async::Executor& executor);

// The task body for a job whose id the caller has reserved: runs the job and always cleans up
// (spool file, active entry, cancel mark, interface line, wake-up of the loop).
async::Task<void> run_reserved_job_task(std::shared_ptr<Engine> engine, api::ClaimedJob job);

// Reserves the id (ending at once when it is taken) and runs the job.
async::Task<void> run_job_task(std::shared_ptr<Engine> engine, api::ClaimedJob job);

// The run itself: a job the journal holds past "claimed" resumes where it stopped; a fresh one
// is fetched and checked, confirmed, then submitted. An error ends the run without a final
// report; its message is what the task logs and shows.
async::Task<Status> process_job(std::shared_ptr<Engine> engine, const api::ClaimedJob& job);

}  // namespace tavrel::engine
