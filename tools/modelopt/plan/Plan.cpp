#include "tools/modelopt/plan/Plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "tools/modelopt/place/Target.h"

namespace modelopt::tool {
namespace {

namespace fs = std::filesystem;

Error UsageError(const ToolOptions& options) {
  if (!options.output.empty() && !options.outDir.empty()) return "-o and --out-dir exclude each other";
  if (!options.output.empty() && options.inputs.size() > 1)
    return "-o names the output of one input; give --out-dir DIR for several";
  if (options.output.empty() && options.outDir.empty() && !options.inPlace && options.preview.empty())
    return "no output: give -o FILE, --out-dir DIR, --in-place or --preview FILE.png";
  if (options.output == "-" && options.json) return "-o - and --json would both write to standard output";
  if (!options.preview.empty() && options.inputs.size() > 1)
    return "--preview draws one input; give a single input file with it";
  if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 0 && options.output.empty() &&
      options.preview.empty())
    return "standard input (-) has no name to write under; give -o FILE";
  return {};
}

// The folder of `input`, absolute and normal (links are not followed: the tree is the one named).
fs::path FolderOf(const std::string& input) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(input, ec);
  return (ec ? fs::path(input) : absolute).lexically_normal().parent_path();
}

// The deepest folder that holds every input.
fs::path CommonFolder(const std::vector<std::string>& inputs) {
  fs::path common;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const fs::path folder = FolderOf(inputs[i]);
    if (i == 0) {
      common = folder;
      continue;
    }
    fs::path shared;
    for (auto a = common.begin(), b = folder.begin(); a != common.end() && b != folder.end() && *a == *b; ++a, ++b)
      shared /= *a;
    common = shared;
  }
  return common;
}

// True for an existing regular file (a link followed) that has no write permission, or that this
// user may not write: replaced only with --force, as cp replaces one only with -f.
bool ReadOnly(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return (info.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0;
}

Error ReadOnlyError(const std::string& path) { return path + " is read-only; give --force to replace it"; }

// True when the extension of `path` is `extension` (no dot), ignoring case.
bool SameExtension(const std::string& path, const std::string& extension) {
  std::string own = fs::path(path).extension().string();
  if (!own.empty()) own.erase(0, 1);
  if (own.size() != extension.size()) return false;
  for (std::size_t i = 0; i < own.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(own[i])) != std::tolower(static_cast<unsigned char>(extension[i])))
      return false;
  return true;
}

}  // namespace

// Two existing paths are compared as files, so a link and its target, or two hard links, count as
// the same. Otherwise the resolved paths are compared: "out/x.ply" and "./out/../out/x.ply" match
// before either exists.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  // absolute first: a relative path of which nothing exists yet would stay as written ("x" vs "./x")
  const fs::path pa = fs::weakly_canonical(fs::absolute(a, ec), ec);
  const fs::path pb = fs::weakly_canonical(fs::absolute(b, ec), ec);
  return !ec && pa == pb;
}

Plan PlanJobs(const ToolOptions& options) {
  Plan plan;
  plan.error = UsageError(options);
  if (!plan.error.empty()) {
    plan.error += " (see modelopt --help)";
    return plan;
  }

  // --out-dir may create its directory, but not the directories above it: a typo makes no tree
  if (!options.outDir.empty()) {
    struct stat info {};
    if (::stat(options.outDir.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) plan.error = "--out-dir " + options.outDir + ": " + std::strerror(ENOTDIR);
    } else if (errno != ENOENT || ::mkdir(options.outDir.c_str(), 0777) != 0) {
      plan.error = "cannot create the output directory " + options.outDir + ": " + std::strerror(errno);
    }
    if (!plan.error.empty()) return plan;
  }

  // --out-dir keeps each input's folder below the folder that holds them all, so that a tree whose
  // files share names converts in one run
  fs::path base;
  if (!options.outDir.empty()) base = CommonFolder(options.inputs);

  std::optional<io::OutputFormat> forced;
  Error formatError;  // an unknown --format fails each file, below
  if (!options.format.empty()) forced = io::FindOutputFormat("", options.format, formatError);
  std::set<fs::path> outputs;
  for (const std::string& input : options.inputs) {
    FileJob job;
    job.input = input;
    if (!options.output.empty()) {
      job.output = options.output;
    } else if (!options.outDir.empty()) {
      fs::path name = fs::path(input).filename();
      if (forced) name.replace_extension(forced->extension);
      const fs::path below = FolderOf(input).lexically_relative(base);
      fs::path dir = fs::path(options.outDir);
      if (!below.empty() && below != ".") {
        dir /= below;
        // made now, like --out-dir itself, so that the target is checked before any input is read
        std::error_code ec;
        fs::create_directories(dir, ec);
      }
      job.output = (dir / name).string();
    } else if (options.inPlace) {
      job.output = input;
    } else {
      // --preview alone: the picture is all that is written
      if (SameFile(options.preview, input)) {
        plan.error = "the --preview file " + options.preview + " is the input file";
        plan.jobs.clear();
        return plan;
      }
      plan.jobs.push_back(std::move(job));
      continue;
    }

    std::optional<io::OutputFormat> format =
        options.format.empty() ? io::FindOutputFormat(job.output, "", formatError) : forced;
    // the extension picks a binary form; --ascii its text form
    if (format && options.format.empty() && options.ascii && (format->id == "plyb" || format->id == "stlb"))
      format = io::FindOutputFormat("", format->id.substr(0, 3), formatError);
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(job.output, ec);
    const place::Target target = place::ResolveTarget(job.output);
    if (job.output == "-" && options.format.empty()) {
      job.error = "-o - has no extension to pick the format by; give --format";
    } else if (!target.error.empty()) {
      job.error = target.error;
    } else if (!format) {
      job.error = formatError;
    } else if (job.output == "-" && format->sideFiles) {
      job.error = "the " + format->id + " format writes files beside its output, which standard output cannot " +
                  "carry; give -o FILE";
    } else if (options.inPlace && SameFile(input, job.output) && !SameExtension(input, format->extension)) {
      // the bytes of one format under another's name: modelopt itself would not read it back
      job.error = "--in-place keeps the file's name, and " + input + " is no ." + format->extension +
                  " file; give -o " + fs::path(input).replace_extension(format->extension).string() + " to write the " +
                  format->id + " format beside it";
    } else if (!options.force && ReadOnly(job.output)) {
      job.error = ReadOnlyError(job.output);
    } else if (!options.inPlace && SameFile(input, job.output)) {
      job.error = "the output " + job.output + " is the input file; give --in-place to write over it";
    } else if (!outputs.insert(ec ? fs::path(job.output) : canonical).second) {
      job.error = "another input is written to " + job.output + " as well";
    } else {
      job.format = *format;
    }
    if (!options.preview.empty() && (SameFile(options.preview, input) || SameFile(options.preview, job.output))) {
      plan.error = "the --preview file " + options.preview + " is the " +
                   (SameFile(options.preview, input) ? "input" : "output") + " file";
      plan.jobs.clear();
      return plan;
    }
    plan.jobs.push_back(std::move(job));
  }
  // after the checks above, which say more about a preview named like the input or the output
  if (!options.preview.empty()) {
    // the preview's missing directories are made when it is written; an existing place is checked now
    std::error_code ec;
    const fs::path parent = fs::path(options.preview).parent_path();
    if (parent.empty() || fs::exists(parent, ec) || fs::is_symlink(parent, ec)) {
      const place::Target target = place::ResolveTarget(options.preview);
      if (target.error.empty() && !options.force && ReadOnly(options.preview)) {
        plan.error = ReadOnlyError(options.preview);
      } else {
        plan.error = target.error;
      }
      if (!plan.error.empty()) {
        plan.jobs.clear();
        return plan;
      }
    }
    std::string extension = fs::path(options.preview).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!extension.empty() && extension != ".png") {
      plan.error =
          "--preview writes PNG images only; name the file " + fs::path(options.preview).stem().string() + ".png";
      plan.jobs.clear();
    }
  }
  return plan;
}

}  // namespace modelopt::tool
