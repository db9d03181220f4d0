// The upload page: the sample loop run on the upload's file under the run
// lock with its own copy of the settings, holding the form's values, and the results sent back: once they are
// all written or, for a large input whose every line parses, while they are
// written; as a FITS table made from them, when asked, once it is whole. A failure the user can act on (a full disk, a column that is
// not there) comes back as the start page's message.
#include "web/webupload.hpp"

#include "base/datafolder.hpp"
#include "model/fingerprint.hpp"
#include "run/run.hpp"
#include "samples/formats.hpp"
#include "web/webnotes.hpp"
#include "web/webpages.hpp"

#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
#include <stdexcept>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

namespace albimass {

namespace fs = std::filesystem;

namespace {

/// Whom the generic failure message sends the user to; set when building.
constexpr std::string_view support_contact = ALBIMASS_SUPPORT;

void refuse(httplib::Response& res, requestnotes& notes, int status, std::string reason) {
  res.status = status;
  notes.reason = std::move(reason);
}

/// A write failed because the disk (or the process's file size limit, or
/// the user's quota) has no room: the user can act on that, so it is said.
bool diskfull(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

/// Tells the user that the upload found no room on the disk; the reason
/// for the error log.
std::string nospace(webserver& app, int error) {
  setmessage(app, "no space left on the device to store the upload");
  return "cannot store the upload: " + std::generic_category().message(error);
}

/// The upload's settings from its form; no value (and the refusal) when a
/// required field is missing, or (and the start page with the message) when
/// a field's value is refused.
std::optional<settings> readsettings(webserver& app, const uploadform& form,
                                     const httplib::Request& req, httplib::Response& res,
                                     requestnotes& notes) {
  for (const char* required : {"bprp", "gabs"}) {
    if (!formfield(form, req, required)) {
      refuse(res, notes, 400, std::string("upload without the field ") + required);
      return std::nullopt;
    }
  }
  try {
    return formsettings(form, req, app.run);
  } catch (const FormException& e) {
    // The user can mend the field: the start page says what is wrong with it.
    setmessage(app, e.what());
    keepform(app, form.fields);
    notes.reason = e.what();
    toindex(res);
    return std::nullopt;
  }
}

/// The file `name` held open, if there is one. An exchange file of the
/// last upload that is replaced while held loses only its name: its 100 MB
/// of blocks are freed when the last handle closes, after the answer has
/// gone out, instead of while the user waits for it.
filehandle holdfile(const fs::path& name) {
  return filehandle(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
}

/// Inputs above this size are checked to parse through before the loop,
/// so that their results can be sent while they are written. Smaller ones
/// take less time than the check would save, and their answer goes out
/// whole, with its length, or as the start page's message when storing
/// the results fails.
constexpr off_t streamfrom = 1 << 20;

/// Read size of an answer that follows the results as they are written.
constexpr size_t followpiece = 1 << 20;

/// One upload's run of the sample loop. A thread of its own takes the run
/// lock, stores the upload, runs the loop on its own copy of the settings
/// with the form's values, and commits the results. The page
/// waits for it to end or, when no line of the input can fail the loop,
/// only for the loop to start, and then sends the results as they are
/// written: the download runs alongside the loop.
struct uploadrun {
  // Set by the run before it leaves `preparing`, read by the page after.
  filehandle results;       // the results file, open for reading
  filehandle table;         // the results as a FITS table, when asked and made
  bool streamable = false;  // every line of the input parses
  // Set by the run before it ends; `replaced` is kept until the answer is out.
  std::vector<filehandle> replaced;  // exchange files that the run replaced
  bool toindex = false;              // the answer is the start page (its message is set)
  std::string reason;                // why, for the error log
  std::exception_ptr error;          // a failure the page rethrows
  enum { preparing, computing, ended } at = preparing;  // guarded by `lock`
  std::mutex lock;
  std::condition_variable changed;
  std::jthread thread;  // last: joined before the rest goes

  void moveto(decltype(at) stage) {
    {
      std::lock_guard hold(lock);
      at = stage;
    }
    changed.notify_all();
  }
  void tostart(std::string why = {}) {
    toindex = true;
    reason = std::move(why);
  }
};

/// Whether every line of the input parses; the input is read through and
/// then rewound for the loop.
bool wholeinputparses(const inputstream& input, const settings& rules) {
  bool parses = inputparses(input, rules);
  if (::lseek(input.fd, 0, SEEK_SET) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read the input again");
  return parses;
}

/// Whether every line of a stored upload parses with the form's settings,
/// as the run would parse it: read from the stored file before the run
/// lock is taken, since only parsing, for which no other upload need wait.
/// No value where the run does not ask (a small input, FITS results) or
/// where the input does not open (the run then says why).
std::optional<bool> parsesbeforelock(const atomicfile& stored, const settings& given) {
  settings rules = runsettings(given);
  try {
    if (rules.fits) return std::nullopt;
    inputstream input = openowninput(stored.temp, true);
    openedformat opened = openformat(input, rules);  // the run logs what it is
    rules.header = rules.header || opened.header;
    if (opened.separator) rules.separator = *opened.separator;
    if (static_cast<off_t>(inputsize(input)) <= streamfrom) return std::nullopt;
    return inputparses(input, rules);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

/// Why a run failed, for the start page and the error log.
struct runfailure {
  std::string text = "";    // the failure's description
  // A missing column (the user can name another) or a line of the input
  // that cannot be read (the text names the line and why): the start page
  // says it.
  bool columns = false;
  std::string detail = "";  // of a missing column: what the header held, what to do
  bool full = false;        // the results did not fit on the disk
};

/// Logs a failed run, gives the start page its message and sends the page there.
void failed(webserver& app, uploadrun& run, const runfailure& failure) {
  log(app.log, "webserver error " + failure.text + "\n");
  setmessage(app, failure.columns
                      ? failure.text + (failure.detail.empty() ? "" : " (" + failure.detail + ")")
                  : failure.full ? "no space left on the device to store the results"
                                 : "some strange error occured, ask " + std::string(support_contact));
  run.tostart(failure.text);
}

/// The start page's message for a run that `rules` cannot make.
void refused(webserver& app, uploadrun& run, const settings& rules, const refusal& why) {
  bool shipped = rules.family.empty() || rules.family == app.families.own;
  switch (why.kind) {
    case refusalkind::format:
      setmessage(app, why.text);
      return run.tostart(why.text);
    case refusalkind::columnnumbers:
    case refusalkind::markclash:
      setmessage(app, why.text);
      return run.tostart();
    case refusalkind::rvrange:
      setmessage(app, "R_V must lie from " + rvrangetext());
      return run.tostart();
    case refusalkind::family:
      if (!shipped) {
        setmessage(app, why.text);
        return run.tostart("unknown family");
      }
      [[fallthrough]];  // the shipped installation's, opened with each node's log g
    case refusalkind::installation:
    case refusalkind::extinction: {
      // Each node's log g is read for an E(B-V) column or result columns.
      std::string needs = rules.ebv.empty() ? "result columns: " : "E(B-V) column: ";
      std::string text = shipped || why.kind == refusalkind::extinction
                             ? needs + why.text
                             : "family " + rules.family + ": " + why.text;
      setmessage(app, text);
      return run.tostart(text);
    }
    case refusalkind::emptymark:  // as the loop finds it
      return failed(app, run, {.text = "empty " + why.subject});
    default:
      return failed(app, run, {.text = why.text});
  }
}

/// The classes an upload looks its samples up in, and (into `model`) the
/// model they are of: another family than the shipped one, made and
/// opened at the first upload that chose it; with each node's log g, the
/// shipped installation opened so at the first such upload.
lookupgrids uploadclasses(webserver& app, const std::string& name, bool extras,
                          fitsmodel& model) {
  model = app.shipped;
  if (const installation* family = familyinstallation(app.families, name, extras, app.log)) {
    model = {family->family, shortfingerprint(family->curves)};
    return {family->DA, family->DB, family->grid};
  }
  if (!extras) return app.grids;
  if (!app.dusty) {
    fs::path datadir = datadirectory(app.run);
    openplan plan;
    plan.topdir = app.top;
    plan.data = datadir;
    plan.grid = app.run.grid;
    plan.extras = true;
    folderlock held = lockfolder(datadir, {.wait = app.run.waitlock, .log = &app.log});
    app.dusty.emplace(openinstallation(plan, app.log));
  }
  return {app.dusty->DA, app.dusty->DB, app.dusty->grid};
}

/// The run's work, under the run lock held by the caller.
void runupload(webserver& app, std::optional<atomicfile>& stored, const settings& given,
               std::optional<bool> parsed, uploadrun& run,
               const std::map<std::string, std::string>& fields) {
  fs::path datadir = datadirectory(app.run);
  if (!stored) log(app.log, "no input file name, using default samples.csv\n");

  settings rules = given;  // the upload's own, with the form's values
  // The upload is read under its temporary name, and gets the name
  // "input.csv" only with its results: a failed upload leaves the last
  // good pair of files as it was.
  // Read back by name, it is the upload's file or nothing: a link put in
  // its place is refused.
  fs::path output = datadir / "output.csv";
  rules.output = output.string();
  inputstream input = stored ? openowninput(stored->temp, true)
                             : openinput((app.top / "data" / "samples.csv").string(), true);
  fitsmodel model;
  installations from{
      [&](const std::string& name, bool extras) { return uploadclasses(app, name, extras, model); },
      [&]() -> const extinctiontables& {
        if (!app.tables)
          app.tables.emplace(
              loadextinction(app.top / "data" / "extinction", curvepassbands(app.top / "data")));
        return *app.tables;
      },
      app.log, true, app.top};
  std::variant<runplan, refusal> prepared = preparerun(rules, &input, from);
  if (const refusal* why = std::get_if<refusal>(&prepared)) return refused(app, run, rules, *why);
  runplan& plan = std::get<runplan>(prepared);
  plan.model = model;

  atomicfile results(output, atomicfile::marked);
  results.sync = false;  // as the stored upload
  ownerfile(results);
  results.finish();      // the loop writes it by name
  // The FITS table, made from the results before either gets its name.
  fs::path tablename = datadir / "output.fits";
  std::optional<atomicfile> table;
  if (plan.rules.fits) {
    table.emplace(tablename, atomicfile::marked);
    table->sync = false;
    table->finish();  // written anew by name
  }
  plan.target = {results.temp.string(),
                 table ? std::optional<std::string>(table->temp.string()) : std::nullopt, false};
  // Opened under the lock: a later upload replaces the name, not this file.
  run.results = openfile(results.temp, O_RDONLY);
  // Parsing costs a fraction of the loop, on every processor: an input
  // that parses through cannot fail but for its storage.
  run.streamable = !plan.rules.fits && static_cast<off_t>(inputsize(input)) > streamfrom &&
                   (parsed ? *parsed : wholeinputparses(input, plan.rules));
  run.moveto(uploadrun::computing);

  std::optional<runfailure> failure;
  try {
    runoutcome outcome = executerun(plan);
    if (!outcome.failure || outcome.failure->kind == refusalkind::table) {
      auto kept = std::make_shared<const std::vector<sample>>(std::move(outcome.loop.kept));
      std::lock_guard hold(app.keptlock);
      app.samples = std::move(kept);
      app.keptheader = std::move(outcome.header);
      app.keptseparator = plan.rules.separator;
      app.keptda = &plan.classes->DA;
      app.keptdb = &plan.classes->DB;
      app.keptn = plan.classes->n;
      app.keptmodel = modeltext(model);
      const loopresult& done = outcome.loop;
      app.summary = uploadsummary{done.counts.lines, done.written,    done.valued,
                                  done.counts.dropped, plan.rules.family, outcome.warnings};
    }
    if (!outcome.failure || outcome.failure->kind == refusalkind::table) {
      std::lock_guard hold(app.linelock);
      app.lastform = fields;
    }
    if (const std::optional<refusal>& why = outcome.failure)
      failure = {why->text,
                 why->kind == refusalkind::columns || why->kind == refusalkind::input,
                 why->subject, why->kind == refusalkind::results && diskfull(why->error)};
  } catch (const std::system_error& e) {
    failure = {.text = e.what(), .full = diskfull(e.code().value())};
  } catch (const std::exception& e) {
    failure = {.text = e.what()};
  }
  input = inputstream();
  if (!failure && table) {
    try {
      if (::chmod(table->temp.c_str(), S_IRUSR | S_IWUSR) != 0)
        throw std::system_error(errno, std::generic_category(), table->temp.string());
      run.table = openfile(table->temp, O_RDONLY);
    } catch (const std::exception& e) {
      failure = {.text = e.what()};
    }
  }
  if (!failure) run.replaced.push_back(holdfile(output));
  if (!failure && !results.commit())
    failure = {.text = std::system_error(results.error, std::generic_category(), output.string())
                           .what(),
               .full = diskfull(results.error)};
  if (!failure && stored) {
    run.replaced.push_back(holdfile(datadir / "input.csv"));
    if (!stored->commit())
      failure = {.text = std::system_error(stored->error, std::generic_category(),
                                           (datadir / "input.csv").string())
                             .what(),
                 .full = diskfull(stored->error)};
  }
  if (!failure && table) {
    run.replaced.push_back(holdfile(tablename));
    if (!table->commit())
      failure = {.text = std::system_error(table->error, std::generic_category(),
                                           tablename.string())
                             .what(),
                 .full = diskfull(table->error)};
  }
  if (failure) failed(app, run, *failure);
}

/// Waits until the run has ended, or has started the loop on an input that
/// parses through; true for the latter, also when that loop has ended well
/// before this look (a fast machine), so that such an input is always
/// answered in chunks.
bool earlyanswer(uploadrun& run) {
  std::unique_lock hold(run.lock);
  run.changed.wait(hold, [&] {
    return run.at == uploadrun::ended || (run.at == uploadrun::computing && run.streamable);
  });
  if (run.at != uploadrun::ended) return true;
  return run.streamable && !run.toindex && !run.error;
}

/// Answers with the results while the run still writes them: in chunks,
/// since their length is not known yet, read from the file as it grows.
/// Should the run fail after all, the answer is cut off, so the client
/// sees it incomplete; the start page then carries the message.
void sendgrowing(httplib::Response& res, requestnotes& notes, std::shared_ptr<uploadrun> run) {
  auto buffer = std::make_shared<std::vector<char>>(followpiece);
  res.set_chunked_content_provider(
      "application/x-download",
      [run, buffer, &notes](size_t offset, httplib::DataSink& sink) {
        bool ended;
        {
          std::lock_guard hold(run->lock);
          ended = run->at == uploadrun::ended;
        }
        // Read after the look at the stage: at the end, this read sees the last bytes.
        ssize_t n =
            ::pread(run->results.fd, buffer->data(), buffer->size(), static_cast<off_t>(offset));
        if (n > 0) {
          if (!sink.write(buffer->data(), static_cast<size_t>(n))) return false;
          notes.streamed += static_cast<size_t>(n);
          return true;
        }
        if (n < 0) {
          notes.reason = std::string("cannot read the results: ") + std::strerror(errno);
          return false;
        }
        if (!ended) {
          std::unique_lock hold(run->lock);
          run->changed.wait_for(hold, std::chrono::milliseconds(1),
                                [&] { return run->at == uploadrun::ended; });
          return true;
        }
        if (run->toindex || run->error) {
          notes.reason = run->reason + "; the download was cut off";
          return false;
        }
        sink.done();
        return true;
      });
  downloadheaders(res, "output.csv");
}

}  // namespace

void upload(webserver& app, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& content, requestnotes& notes) {
  uploadform form;
  if (!readform(req, content, datadirectory(app.run), form, app.checkslot)) {
    if (form.toolarge) return refuse(res, notes, 413, "form text fields above 64 KiB together");
    if (form.stored && diskfull(form.stored->error)) {
      notes.reason = nospace(app, form.stored->error);
      keepform(app, form.fields);
      return toindex(res);
    }
    // The connection may have said why (a body too slow).
    std::string why = notes.reason.empty() ? "cannot read the upload" : notes.reason;
    return refuse(res, notes, res.status >= 400 ? res.status : 400, why);
  }
  // The check on arrival holds only for the settings it was made with.
  std::optional<bool> parsed;
  if (form.check) {
    bool parses = form.check->finish();
    if (form.fields == form.checked) parsed = parses;
    form.check.reset();
    form.turn.giveback();  // the next upload may check as it arrives
  }
  if (!form.myfile) return refuse(res, notes, 400, "upload without the field myfile");
  std::optional<settings> given = readsettings(app, form, req, res, notes);
  if (!given) return;
  auto run = std::make_shared<uploadrun>();
  run->thread = std::jthread(
      [&app, r = run.get(), rules = *given, parsed, stored = std::move(form.stored),
       fields = form.fields]() mutable {
        if (!parsed && stored) parsed = parsesbeforelock(*stored, rules);
        {
          std::lock_guard lock(app.runlock);
          try {
            runupload(app, stored, rules, parsed, *r, fields);
          } catch (const std::exception& e) {
            r->error = std::current_exception();
            r->reason = e.what();
          } catch (...) {
            r->error = std::current_exception();
            r->reason = "unknown failure";
          }
        }
        r->moveto(uploadrun::ended);
      });
  if (earlyanswer(*run)) return sendgrowing(res, notes, std::move(run));
  run->thread.join();
  if (run->error) std::rethrow_exception(run->error);
  if (run->toindex) {
    notes.reason = run->reason;
    keepform(app, form.fields);
    return toindex(res);
  }
  if (run->table.fd >= 0)
    return senddownload(res, notes, std::exchange(run->table.fd, -1), "output.fits",
                        std::move(run->replaced), "application/fits");
  senddownload(res, notes, std::exchange(run->results.fd, -1), "output.csv", std::move(run->replaced));
}

}  // namespace albimass
