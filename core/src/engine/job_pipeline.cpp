#include "engine/job_pipeline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <functional>

#include "async/shield.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "engine/file_checks.hpp"
#include "engine/final_report.hpp"
#include "engine/job_reports.hpp"
#include "engine/print_settings.hpp"
#include "engine/printer_list.hpp"
#include "engine/retry_rules.hpp"
#include "engine/spool_file.hpp"
#include "engine/spooler_watch.hpp"

namespace tavrel::engine {
namespace {

constexpr unsigned kDownloadRetries = 3;
constexpr unsigned kConfirmRetries = 4;

// The print's own result, kept apart from a failure of the blocking task that ran it.
struct PrintAnswer {
  Result<std::string> job_id;
};

std::optional<Entry> journal_entry(Engine& engine, const std::string& job_id) {
  auto journal = engine.journal.lock();
  const Entry* entry = journal->find(job_id);
  if (!entry) return std::nullopt;
  return *entry;
}

PrintOptions print_options(const api::JobOptions& o) {
  return PrintOptions{o.color, o.duplex, o.paper, o.orientation};
}

// Plain functions build the blocking work (the g++ 12 coroutine rule, ARCHITECTURE.md).
async::Task<Result<FileVerdict>> check_on_pool(boost::asio::thread_pool& pool,
                                               std::shared_ptr<const SpoolFileReader> file,
                                               std::optional<std::uint64_t> size,
                                               std::optional<std::string> sha256) {
  return async::run_blocking(pool, [file = std::move(file), size, sha256 = std::move(sha256)] {
    return check_spool_file(*file, size, sha256);
  });
}

async::Task<Result<PrintAnswer>> print_on_pool(boost::asio::thread_pool& pool,
                                               std::shared_ptr<printing::PrintBackend> backend,
                                               std::filesystem::path file, std::string printer,
                                               std::uint32_t copies, PrintOptions options) {
  return async::run_blocking(
      pool, [backend = std::move(backend), file = std::move(file), printer = std::move(printer),
             copies, options = std::move(options)] {
        return PrintAnswer{run_print_blocking(backend, file, printer, copies, options)};
      });
}

// Leaving no file behind is best effort: a spool file that cannot go is left to the spool
// folder's sweep at the next start.
async::Task<void> remove_spool_file(Engine& e, std::filesystem::path path) {
  auto remove = [path = std::move(path)] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  };
  (void)co_await async::run_blocking(e.blocking_pool, std::move(remove));
}

// What a phase hands to the next; none when it has ended the run with success (the job's final
// report is made, or the job is no longer ours). An error ends the run with that error.
template <class T>
using PhaseOutcome = Result<std::optional<T>>;

// The run's result once a phase has ended it.
template <class T>
Status run_result(PhaseOutcome<T> outcome) {
  if (!outcome) return Fail(std::move(outcome).error());
  return Status{};
}

// What the fetch and check hands on: the downloaded file, open and checked, where it lies, and
// the printer to print it on.
struct FetchedJob {
  std::shared_ptr<const SpoolFileReader> file;
  std::filesystem::path spool_path;
  std::string printer_name;
};

// A job the journal holds past "claimed" takes up its road where it stopped.
async::Task<Status> resume_job(std::shared_ptr<Engine> engine, const api::ClaimedJob& job,
                               const ResumeAction& resume) {
  switch (resume.kind) {
    case ResumeAction::Kind::Interrupted:
      co_await finish_job(engine, job, agent_interrupted_report());
      co_return Status{};
    case ResumeAction::Kind::Watch:
      co_return co_await watch_job(engine, job, resume.os_job_id);
    case ResumeAction::Kind::Resend:
      co_await finish_job(engine, job, resume.status, resume.detail);
      co_return Status{};
    case ResumeAction::Kind::Fresh:
      break;
  }
  co_return Status{};
}

// Download with up to three retries, each after a longer wait and with a fresh link when the
// backend gives one. Success: the file, open. Failure: the last download error.
async::Task<Result<api::DownloadedFile, api::ApiError>> download(
    Engine& engine, const api::ClaimedJob& job, std::string link,
    const std::filesystem::path& spool_path) {
  for (unsigned retries = 0;; ++retries) {
    auto fetched = co_await engine.api->download_file(link, spool_path);
    if (fetched) co_return std::move(fetched).value();
    if (retries == kDownloadRetries) co_return Fail(std::move(fetched).error());
    const unsigned n = retries + 1;
    log::get(log::kEngine)
        ->warn("download attempt {} failed: {}", n, log::clip_for_log(fetched.error().display()));
    co_await async::sleep(download_retry_wait(engine.timings.retry_unit, n));
    auto fresh = co_await engine.api->job_download(job.id, job.claim_token);
    // A failed refresh keeps the link we have.
    if (fresh && fresh->download_url) link = *fresh->download_url;
  }
}

// The job's printer, then its file: downloaded, adopted through its descriptor and checked.
async::Task<PhaseOutcome<FetchedJob>> fetch_and_check(std::shared_ptr<Engine> engine,
                                                      const api::ClaimedJob& job) {
  Engine& e = *engine;
  // A listing that fails says nothing about the job's printer: leave the job claimed for a
  // later reconciliation rather than failing it for good.
  auto printers = co_await try_list_printers(e);
  if (!printers) {
    co_return Fail("cannot list the printers: " + printers.error().message());
  }
  const printing::PrinterInfo* printer =
      match_printer(*printers, job.printer_system_name.value_or(""));
  if (!printer) {
    co_await finish_job(engine, job, printer_not_found_report());
    co_return std::nullopt;
  }
  std::string printer_name = printer->system_name;

  const std::filesystem::path spool_path = job_spool_path(e, job.id);
  if (!job.download_url) {
    co_await finish_job(engine, job, file_expired_report());
    co_return std::nullopt;
  }

  auto downloaded = co_await download(e, job, *job.download_url, spool_path);
  if (!downloaded) {
    const std::string text = downloaded.error().display();
    (void)co_await e.api->release_job(job.id, job.claim_token, "download_failed: " + text);
    // A release cut short by a halt may not have reached the backend: the entry stays, so the
    // next engine still knows the job.
    if (e.halt->is_set()) co_return Fail("the account was stopped");
    if (auto st = co_await journal_remove(e, job.id); !st) co_return Fail(std::move(st).error());
    co_return Fail("download failed: " + text);
  }

  // What is checked and then printed is the downloaded file itself, through its descriptor:
  // nothing put at its name in the meantime can take its place.
  auto adopted = SpoolFileReader::adopt(std::move(downloaded->file));
  std::shared_ptr<const SpoolFileReader> spool_file;
  if (adopted) spool_file = std::make_shared<const SpoolFileReader>(std::move(adopted).value());
  if (!spool_file) {
    co_await finish_job(engine, job, file_invalid_report());
    co_return std::nullopt;
  }
  auto verdict =
      co_await check_on_pool(e.blocking_pool, spool_file, job.file_size, job.file_sha256);
  if (!verdict) co_return Fail(std::move(verdict).error());
  if (*verdict == FileVerdict::Invalid) {
    co_await finish_job(engine, job, file_invalid_report());
    co_return std::nullopt;
  }
  if (*verdict == FileVerdict::Corrupt) {
    co_await finish_job(engine, job, file_corrupt_report());
    co_return std::nullopt;
  }
  co_return FetchedJob{std::move(spool_file), spool_path, std::move(printer_name)};
}

// The backend must accept "sending" before anything is printed: passing failures are tried
// again after longer waits; a refusal means the job is no longer ours, and its entry goes.
async::Task<PhaseOutcome<api::JobAck>> confirm(Engine& e, const api::ClaimedJob& job) {
  for (unsigned retries = 0;; ++retries) {
    auto confirmed = co_await e.api->job_status(job.id, job.claim_token,
                                                std::string(status_word::kSending), empty_detail());
    if (confirmed) co_return std::move(confirmed).value();
    const api::ApiError& error = confirmed.error();
    if (error.is_revoked()) e.revoked_signal.notify();
    if (!is_passing_confirmation_failure(error)) {
      if (auto st = co_await journal_remove(e, job.id); !st) co_return Fail(std::move(st).error());
      log::get(log::kEngine)
          ->info("job {} no longer ours: {}", job.id, log::clip_for_log(refusal_reason(error)));
      co_return std::nullopt;
    }
    if (retries == kConfirmRetries) {
      co_return Fail("could not confirm with server, not printing: " + error.display());
    }
    co_await async::sleep(confirm_retry_wait(e.timings.retry_unit, retries + 1));
  }
}

// A "submitting" record that could not be written: nothing is printed, so the phase goes back
// to "claimed" in memory too, and the file is written with it. Left standing, a later save of
// the journal (for another job) would record a print that never started, and the job would be
// reported "uncertain" after a restart instead of being printed.
async::Task<void> take_back_submitting(Engine& e, const api::ClaimedJob& job) {
  // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
  const auto back = [&](Journal& j) {
    const Entry* entry = j.find(job.id);
    if (!entry || !entry->phase.is<Phase::Submitting>()) return;
    j.apply_upsert(job.id, job.claim_token, job.printer_system_name.value_or(""), Phase::claimed(),
                   empty_detail());
  };
  const std::function<void(Journal&)> change = back;
  (void)co_await change_journal(e, change);
}

// What the print came to, with its journal record on disk: the spooler's job id ("submitted"),
// or the spooler's refusal (done, its report still to send).
struct PrintOutcome {
  std::optional<std::string> os_job_id;
  std::optional<FinalReport> refused;
};

// "submitting", the print on the blocking pool, then "submitted" with the spooler's job id (or
// done when the spooler refused): run whole, so that the journal always says what the spooler
// holds. Cut between the records, the file would keep "submitting" for a job that was printed,
// or for one that never was, and the next engine would report either as "uncertain".
async::Task<Result<PrintOutcome>> print_recorded(std::shared_ptr<Engine> engine,
                                                 const api::ClaimedJob& job, FetchedJob fetched) {
  Engine& e = *engine;
  // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
  const Phase submitting = Phase::submitting();
  const json::Json no_detail = empty_detail();
  if (auto st = co_await record_phase(e, job, submitting, no_detail); !st) {
    co_await take_back_submitting(e, job);
    co_return Fail(std::move(st).error());
  }

  auto printed =
      co_await print_on_pool(e.blocking_pool, e.backend, fetched.file->print_path(),
                             fetched.printer_name, job.copies, print_options(job.options));
  fetched.file.reset();
  if (!printed) co_return Fail(std::move(printed).error());
  if (!printed->job_id) {
    FinalReport refused = spooler_rejected_report(printed->job_id.error().message());
    const Phase done = Phase::done(refused.status);
    // As in `finish_job`: a file that cannot be written does not stop the report.
    (void)co_await record_phase(e, job, done, refused.detail);
    co_return PrintOutcome{std::nullopt, std::move(refused)};
  }

  const Phase submitted = Phase::submitted(*printed->job_id);
  if (auto st = co_await record_phase(e, job, submitted, no_detail); !st) {
    co_return Fail(std::move(st).error());
  }
  co_return PrintOutcome{*printed->job_id, std::nullopt};
}

// Unless the job was cancelled or the account stopped meanwhile: the print with its records
// (`print_recorded`), then the spooler watch.
async::Task<Status> submit(std::shared_ptr<Engine> engine, const api::ClaimedJob& job,
                           FetchedJob fetched, const api::JobAck& ack) {
  Engine& e = *engine;
  if (ack.cancel_requested || is_cancel_requested(e, job.id)) {
    co_await finish_job(engine, job, cancelled_before_print_report());
    co_return Status{};
  }

  // A halt that came while the confirmation was under way ends the run here, at "claimed": a
  // "submitting" record must mean that the print was started. From the start of that record's
  // write until "submitted" is on disk a halt no longer cuts in (the stretch is shielded from
  // it); it takes effect at the next wait after it.
  if (e.halt->is_set()) co_return Fail("the account was stopped");
  const std::filesystem::path spool_path = fetched.spool_path;
  // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
  async::Task<Result<PrintOutcome>> printing = print_recorded(engine, job, std::move(fetched));
  auto outcome = co_await async::shielded(std::move(printing));
  if (!outcome) co_return Fail(std::move(outcome).error());
  if (outcome->refused) {
    co_await send_final_report(engine, job.id, job.claim_token, std::move(outcome->refused->status),
                               std::move(outcome->refused->detail));
    co_return Status{};
  }
  const std::string os_job_id = *outcome->os_job_id;
  co_await remove_spool_file(e, spool_path);
  co_return co_await watch_job(engine, job, os_job_id);
}

}  // namespace

ResumeAction resume_action(const std::optional<Entry>& entry) {
  ResumeAction action;
  if (!entry) return action;
  const Phase& phase = entry->phase;
  if (phase.is<Phase::Submitting>()) {
    action.kind = ResumeAction::Kind::Interrupted;
  } else if (const auto* submitted = phase.get_if<Phase::Submitted>()) {
    action.kind = ResumeAction::Kind::Watch;
    action.os_job_id = submitted->os_job_id;
  } else if (const auto* done = phase.get_if<Phase::Done>()) {
    action.kind = ResumeAction::Kind::Resend;
    action.status = done->status;
    action.detail = entry->detail;
  }
  return action;
}

bool reserve_job(Engine& engine, const std::string& job_id) {
  prune_cancel_marks(engine);
  auto active = engine.active.lock();
  if (!active->ids.insert(job_id).second) return false;
  std::set<std::string> taken;
  for (const auto& [id, name] : active->spool_names) taken.insert(name);
  active->spool_names.insert_or_assign(job_id, pick_spool_name(job_id, taken));
  return true;
}

bool start_job_task(std::shared_ptr<Engine> engine, api::ClaimedJob job,
                    const async::Executor& executor) {
  if (!reserve_job(*engine, job.id)) return false;
  boost::asio::co_spawn(executor, run_reserved_job_task(std::move(engine), std::move(job)),
                        [](const std::exception_ptr& e) {
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& ex) {
                            log::get(log::kEngine)->error("job task failed: {}", ex.what());
                          } catch (...) {
                            log::get(log::kEngine)->error("job task failed");
                          }
                        });
  return true;
}

async::Task<void> run_reserved_job_task(std::shared_ptr<Engine> engine, api::ClaimedJob job) {
  // A halted engine's job leaves its wait: the journal keeps its phase, nothing is reported or
  // shown, and the engine that takes the account over resumes the job from that phase.
  std::optional<Status> result;
  try {
    auto run = process_job(engine, job);
    result = co_await async::until_set(engine->halt, std::move(run));
  } catch (const std::exception& e) {
    result = Fail(Error(std::string("job task failed: ") + e.what()));
  }
  if (result && !*result) {
    const std::string& message = result->error().message();
    // The message may carry the backend's error text ("could not confirm with server, …").
    log::get(log::kEngine)->warn("job {}: {}", job.id, log::clip_for_log(message));
    set_last_error(*engine, message);
  }

  co_await remove_spool_file(*engine, job_spool_path(*engine, job.id));
  {
    auto active = engine->active.lock();
    active->ids.erase(job.id);
    active->spool_names.erase(job.id);
  }
  engine->cancel_marks.lock()->erase(job.id);
  set_active_job(*engine, job, "");
  engine->wake_signal.notify();
}

async::Task<void> run_job_task(std::shared_ptr<Engine> engine, api::ClaimedJob job) {
  if (!reserve_job(*engine, job.id)) co_return;
  co_await run_reserved_job_task(std::move(engine), std::move(job));
}

async::Task<Status> process_job(std::shared_ptr<Engine> engine, const api::ClaimedJob& job) {
  const ResumeAction resume = resume_action(journal_entry(*engine, job.id));
  if (resume.kind != ResumeAction::Kind::Fresh) co_return co_await resume_job(engine, job, resume);

  // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
  const Phase claimed = Phase::claimed();
  const json::Json no_detail = empty_detail();
  if (auto st = co_await record_phase(*engine, job, claimed, no_detail); !st) co_return st;
  set_active_job(*engine, job, status_word::kTransferring);
  if (job.cancel_requested || is_cancel_requested(*engine, job.id)) {
    co_await finish_job(engine, job, cancelled_before_print_report());
    co_return Status{};
  }

  auto fetched = co_await fetch_and_check(engine, job);
  if (!fetched || !*fetched) co_return run_result(std::move(fetched));

  set_active_job(*engine, job, status_word::kSending);
  auto ack = co_await confirm(*engine, job);
  if (!ack || !*ack) co_return run_result(std::move(ack));

  co_return co_await submit(engine, job, std::move(**fetched), **ack);
}

}  // namespace tavrel::engine
