#include "tools/modelopt/report/Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

namespace modelopt::tool {

// The names stand in the order of the Stage enum, whose value is the index; a new stage needs its
// name at the same place and a higher kStageCount. The names are also the keys of "time_ms" in the
// JSON object.
const char* StageName(Stage stage) {
  static const char* const kNames[kStageCount] = {"load", "weld", "smooth", "overlay", "save", "preview"};
  return kNames[static_cast<int>(stage)];
}

// Times add up, so a stage that opens two scopes of 3 ms and 4 ms reports 7 ms. The separate flag
// keeps a stage that took 0 ms apart from one that did not run.
void StageTimes::Add(Stage stage, double ms) {
  ms_[static_cast<int>(stage)] += ms;
  ran_[static_cast<int>(stage)] = true;
}

void StageTimes::UsedThreads(Stage stage, unsigned threads) {
  unsigned& most = threads_[static_cast<int>(stage)];
  if (threads > most) most = threads;
}

std::optional<double> StageTimes::Get(Stage stage) const {
  if (!ran_[static_cast<int>(stage)]) return std::nullopt;
  return ms_[static_cast<int>(stage)];
}

// With the meshes gone, the sums of Total come out as zero in the JSON object of a failed file.
// The paths, the written counts and the stage times stay as they were.
FileReport& Fail(FileReport& report, const Error& reason) {
  report.status = kFailed;
  report.error = OneLine(reason);
  report.meshes.clear();
  report.warnings.clear();
  return report;
}

Totals Total(const FileReport& report) {
  Totals t;
  for (const MeshReport& m : report.meshes) {
    t.points += m.points;
    t.triangles += m.triangles;
    t.skipped += m.skipped;
    t.withoutNormal += m.withoutNormal;
    t.welded += m.welded;
    t.overlayTriangles += m.overlayTriangles;
    t.removedPoints += m.removedPoints;
    t.splitPoints += m.splitPoints;
    t.keptApart += m.keptApart;
    t.joined += m.joined;
    t.keptNormals += m.normals == "kept";
  }
  return t;
}

const char* CreaseSourceName(modelopt::FanSource source) {
  switch (source) {
    case modelopt::FanSource::kFileNormals:
      return "the file's normals";
    case modelopt::FanSource::kAngle:
      return "angle";
    case modelopt::FanSource::kOff:
      return "off";
    case modelopt::FanSource::kNone:
      break;
  }
  return "";
}

std::string CreaseSources(const FileReport& report, bool json) {
  // The value of the enum is the index here, so FanSource must stay within 0 to 3. A mesh with
  // kNone sets a flag that the loop below never looks at.
  bool used[4] = {};
  for (const MeshReport& m : report.meshes)
    if (!m.refused) used[static_cast<int>(m.crease)] = true;
  std::string out;
  // This list fixes the order of the words, whatever the order of the meshes: an angle mesh
  // followed by one with file normals still gives "the file's normals and angle 40°".
  for (const modelopt::FanSource source :
       {modelopt::FanSource::kFileNormals, modelopt::FanSource::kAngle, modelopt::FanSource::kOff}) {
    if (!used[static_cast<int>(source)]) continue;
    std::string name = json ? (source == modelopt::FanSource::kFileNormals ? "file normals" : CreaseSourceName(source))
                            : CreaseSourceName(source);
    if (!json && source == modelopt::FanSource::kAngle) {
      // A stream prints 40.0 as "40", where std::to_string would give "40.000000". The two bytes
      // after the number are the degree sign in UTF-8.
      std::ostringstream angle;
      angle << "angle " << report.creaseAngle << "\xC2\xB0";
      name = angle.str();
    }
    out += (out.empty() ? "" : " and ") + name;
  }
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> NormalsComputedWhy(const FileReport& report) {
  std::vector<std::pair<std::string, std::uint64_t>> why;
  for (const MeshReport& m : report.meshes) {
    if (m.normals.empty() || m.normals == "kept") continue;
    auto at = std::find_if(why.begin(), why.end(), [&](const auto& entry) { return entry.first == m.normals; });
    if (at == why.end()) {
      why.emplace_back(m.normals, 1);
    } else {
      ++at->second;
    }
  }
  return why;
}

std::string NormalsPhrase(const FileReport& report) {
  const Totals total = Total(report);
  std::string phrase = "normals: " + std::to_string(total.keptNormals) + " kept, ";
  std::uint64_t computed = 0;
  std::string why;
  for (const auto& [reason, count] : NormalsComputedWhy(report)) {
    computed += count;
    why += (why.empty() ? "" : ", ") + std::to_string(count) + " " + reason;
  }
  phrase += std::to_string(computed) + " computed";
  if (!why.empty()) phrase += " (" + why + ")";
  return phrase;
}

// Only the end of the noun is looked at, so "unused point" becomes "unused points" and "mesh"
// becomes "meshes". Zero takes the plural. Callers that count vertices write out "vertex" and
// "vertices" themselves.
std::string CountOf(std::uint64_t n, const char* what) {
  const std::string noun(what);
  if (n == 1) return "1 " + noun;
  // "mesh" and "vertex" are the irregular nouns the reports use
  const bool es = noun.size() >= 2 && (noun.compare(noun.size() - 2, 2, "sh") == 0 || noun.back() == 's');
  return std::to_string(n) + " " + noun + (es ? "es" : "s");
}

std::string SummaryLine(const FileReport& report) {
  std::ostringstream line;
  line << "modelopt: " << report.input;
  if (report.status == kFailed) {
    line << ": " << report.error;
    return line.str();
  }
  const Totals total = Total(report);
  const std::size_t meshes = report.meshes.size();
  if (!report.output.empty()) {
    line << " -> " << report.output;
    for (const std::string& side : report.sideFiles) line << " + " << side;
  }
  if (!report.preview.empty()) line << (report.output.empty() ? " -> preview " : ", preview ") << report.preview;
  line << ": " << CountOf(meshes, "mesh") << ", " << CountOf(total.points, "point") << " read, " << report.pointsWritten
       << " written, " << CountOf(total.triangles, "triangle") << ", " << total.skipped << " skipped as degenerate, "
       << total.withoutNormal << (total.withoutNormal == 1 ? " vertex" : " vertices") << " without a normal";
  if (total.removedPoints > 0) line << ", " << CountOf(total.removedPoints, "unused point") << " left out";
  if (report.unusedPointsWritten > 0) line << ", " << CountOf(report.unusedPointsWritten, "unused point") << " written";
  if (report.zeroNormalsWritten > 0) line << ", " << CountOf(report.zeroNormalsWritten, "zero normal") << " written";
  if (report.nonFiniteNormalsWritten > 0)
    line << ", " << CountOf(report.nonFiniteNormalsWritten, "non-finite normal") << " written";
  if (report.ms.Get(Stage::kWeld)) {
    line << ", " << CountOf(total.welded, "point") << " welded";
    if (total.keptApart > 0)
      line << " and " << total.keptApart << " kept apart (their texture coordinates, colours or normals differ)";
  }
  if (total.joined > 0) line << ", " << CountOf(total.joined, "equal point") << " joined";
  if (!report.meshes.empty()) line << ", " << NormalsPhrase(report);
  const std::string creases = CreaseSources(report, false);
  if (!creases.empty()) line << ", hard edges: " << creases << ", " << CountOf(total.splitPoints, "point") << " split";
  if (report.ms.Get(Stage::kOverlay)) line << ", " << CountOf(total.overlayTriangles, "overlay triangle");
  if (!report.upTurned.empty()) line << ", turned " << report.upTurned << " up";
  line.setf(std::ios::fixed);
  line.precision(1);
  const char* separator = "; ";
  for (int s = 0; s < kStageCount; ++s) {
    const std::optional<double> ms = report.ms.Get(static_cast<Stage>(s));
    if (!ms) continue;
    line << separator << StageName(static_cast<Stage>(s)) << ' ' << *ms << " ms";
    separator = ", ";
  }
  for (const MeshReport& mesh : report.meshes) {
    if (!mesh.refused) continue;
    line << "; mesh " << mesh.index;
    if (!mesh.name.empty()) line << " '" << mesh.name << "'";
    line << " refused (a triangle names a missing vertex), written as read with its old normals";
  }
  return line.str();
}

std::vector<std::string> DetailLines(const FileReport& report) {
  std::vector<std::string> lines;
  const std::string head = "modelopt: " + report.input + ": ";
  for (const MeshReport& m : report.meshes) {
    std::string line = head + "mesh " + std::to_string(m.index) + (m.name.empty() ? "" : " '" + m.name + "'") + ": " +
                       CountOf(m.points, "point") + ", " + CountOf(m.triangles, "triangle") + ", " +
                       std::to_string(m.skipped) + " skipped as degenerate, " + std::to_string(m.withoutNormal) +
                       (m.withoutNormal == 1 ? " vertex" : " vertices") + " without a normal";
    if (m.welded > 0) line += ", " + CountOf(m.welded, "point") + " welded";
    if (m.keptApart > 0) line += ", " + CountOf(m.keptApart, "point") + " kept apart from the point they weld to";
    if (m.joined > 0) line += ", " + CountOf(m.joined, "equal point") + " joined";
    if (!m.normals.empty()) line += ", normals " + (m.normals == "kept" ? m.normals : "computed: " + m.normals);
    if (m.removedPoints > 0) line += ", " + CountOf(m.removedPoints, "unused point") + " left out";
    if (m.overlayTriangles > 0) line += ", " + CountOf(m.overlayTriangles, "overlay triangle");
    if (m.normalsFromFace > 0) line += ", " + CountOf(m.normalsFromFace, "normal") + " taken from a face";
    if (m.crease != modelopt::FanSource::kNone)
      line += std::string(", hard edges: ") + CreaseSourceName(m.crease) + ", " + CountOf(m.splitPoints, "point") +
              " split";
    if (m.smoothedWith > 0) line += ", smoothed together with " + CountOf(m.smoothedWith, "other mesh");
    if (m.refused) line += ", refused";
    lines.push_back(line);
  }
  const Totals total = Total(report);
  for (int s = 0; s < kStageCount; ++s) {
    const Stage stage = static_cast<Stage>(s);
    const std::optional<double> ms = report.ms.Get(stage);
    if (!ms) continue;
    char time[32];
    std::snprintf(time, sizeof time, "%.1f ms", *ms);
    std::string what;
    switch (stage) {
      case Stage::kLoad:
        what = "read " + CountOf(report.meshes.size(), "mesh") + ", " + CountOf(total.points, "point") + ", " +
               CountOf(total.triangles, "triangle");
        if (!report.reader.empty()) what += " with " + report.reader;
        if (report.droppedPoints + report.droppedLines > 0)
          what +=
              "; left out " + CountOf(report.droppedPoints, "point") + " and " + CountOf(report.droppedLines, "line");
        break;
      case Stage::kWeld:
        what = CountOf(total.welded, "point") + " welded";
        break;
      case Stage::kSmooth:
        what = std::to_string(total.skipped) + " triangles skipped, " + std::to_string(total.withoutNormal) +
               " vertices left without a normal";
        break;
      case Stage::kOverlay:
        what = CountOf(total.overlayTriangles, "marker triangle") + " added";
        break;
      case Stage::kSave:
        what = "wrote " + CountOf(report.pointsWritten, "point") + " and " +
               CountOf(report.trianglesWritten, "triangle") + " as " + report.format;
        for (const std::string& side : report.sideFiles) what += ", " + side;
        break;
      case Stage::kPreview:
        what = report.preview.empty() ? "drawn" : "drew " + report.preview;
        break;
    }
    if (const unsigned threads = report.ms.Threads(stage))
      what += threads == 1 ? " (1 thread)" : " (" + std::to_string(threads) + " threads)";
    lines.push_back(head + StageName(stage) + " " + time + ": " + what);
  }
  return lines;
}

std::string JsonLine(const FileReport& report) {
  using json = nlohmann::ordered_json;
  json meshes = json::array();
  for (const MeshReport& m : report.meshes) {
    meshes.push_back(
        {{"index", m.index},
         {"name", m.name},
         {"points", m.points},
         {"triangles", m.triangles},
         {"skipped_triangles", m.skipped},
         {"vertices_without_normal", m.withoutNormal},
         {"points_welded", m.welded},
         {"points_removed", m.removedPoints},
         {"overlay_triangles", m.overlayTriangles},
         {"normals_from_face", m.normalsFromFace},
         {"points_split", m.splitPoints},
         {"points_kept_apart", m.keptApart},
         {"points_joined", m.joined},
         {"normals", m.normals.empty() ? json(nullptr) : json(m.normals)},
         {"crease_source",
          m.crease == modelopt::FanSource::kNone
              ? json(nullptr)
              : json(m.crease == modelopt::FanSource::kFileNormals ? "file normals" : CreaseSourceName(m.crease))},
         {"smoothed_with", m.smoothedWith},
         {"refused", m.refused}});
  }
  json times = json::object();
  for (int s = 0; s < kStageCount; ++s) {
    const std::optional<double> ms = report.ms.Get(static_cast<Stage>(s));
    // microseconds are as fine as a stage time means anything
    times[StageName(static_cast<Stage>(s))] = ms ? json(std::round(*ms * 1000.0) / 1000.0) : json(nullptr);
  }
  const Totals total = Total(report);
  const std::string creases = CreaseSources(report, true);
  json computedWhy = json::object();
  for (const auto& [reason, count] : NormalsComputedWhy(report)) computedWhy[reason] = count;
  const char* status = report.status == kOk ? "ok" : report.status == kRefused ? "refused" : "error";
  json object = {
      {"input", report.input},
      {"output", report.output.empty() ? json(nullptr) : json(report.output)},
      {"format", report.format},
      {"preview", report.preview.empty() ? json(nullptr) : json(report.preview)},
      {"status", status},
      {"exit_status", static_cast<int>(report.status)},
      {"error", report.error.empty() ? json(nullptr) : json(report.error)},
      {"points", total.points},
      {"triangles", total.triangles},
      {"skipped_triangles", total.skipped},
      {"vertices_without_normal", total.withoutNormal},
      {"points_welded", total.welded},
      {"points_split", total.splitPoints},
      {"points_kept_apart", total.keptApart},
      {"points_joined", total.joined},
      {"meshes_normals_kept", total.keptNormals},
      {"meshes_normals_computed", computedWhy},
      {"crease_source", creases.empty() ? json(nullptr) : json(creases)},
      {"crease_angle", creases.find("angle") == std::string::npos ? json(nullptr) : json(report.creaseAngle)},
      {"overlay_triangles", total.overlayTriangles},
      {"dropped_points", report.droppedPoints},
      {"dropped_lines", report.droppedLines},
      {"points_written", report.pointsWritten},
      {"triangles_written", report.trianglesWritten},
      {"points_left_out", total.removedPoints},
      {"unused_points_written", report.unusedPointsWritten},
      {"zero_normals_written", report.zeroNormalsWritten},
      {"non_finite_normals_written", report.nonFiniteNormalsWritten},
      {"side_files", report.sideFiles},
      {"up_turned", report.upTurned.empty() ? json(nullptr) : json(report.upTurned)},
      {"meshes", meshes},
      {"warnings", report.warnings},
      {"time_ms", times},
  };
  // file names need not be UTF-8
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace modelopt::tool
