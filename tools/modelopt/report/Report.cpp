#include "tools/modelopt/report/Report.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

namespace modelopt::tool {

const char* StageName(Stage stage) {
  static const char* const kNames[kStageCount] = {"load", "weld", "smooth", "overlay", "save", "preview"};
  return kNames[static_cast<int>(stage)];
}

void StageTimes::Add(Stage stage, double ms) {
  ms_[static_cast<int>(stage)] += ms;
  ran_[static_cast<int>(stage)] = true;
}

std::optional<double> StageTimes::Get(Stage stage) const {
  if (!ran_[static_cast<int>(stage)]) return std::nullopt;
  return ms_[static_cast<int>(stage)];
}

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
  }
  return t;
}

std::string CountOf(std::uint64_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

std::string SummaryLine(const FileReport& report) {
  std::ostringstream line;
  line << "modelopt: " << report.input;
  if (report.status == kFailed) {
    line << ": " << report.error;
    return line.str();
  }
  const Totals total = Total(report);
  const std::size_t meshes = report.meshes.size();
  line << " -> " << report.output;
  if (!report.preview.empty()) line << ", preview " << report.preview;
  line << ": " << meshes << (meshes == 1 ? " mesh, " : " meshes, ") << total.points << " points, " << total.triangles
       << " triangles, " << total.skipped << " skipped as degenerate, " << total.withoutNormal
       << " vertices without a normal";
  if (report.ms.Get(Stage::kWeld)) line << ", " << total.welded << " points welded";
  if (report.ms.Get(Stage::kOverlay)) line << ", " << total.overlayTriangles << " overlay triangles";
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

std::string JsonLine(const FileReport& report) {
  using json = nlohmann::ordered_json;
  json meshes = json::array();
  for (const MeshReport& m : report.meshes) {
    meshes.push_back({{"index", m.index},
                      {"name", m.name},
                      {"points", m.points},
                      {"triangles", m.triangles},
                      {"skipped_triangles", m.skipped},
                      {"vertices_without_normal", m.withoutNormal},
                      {"points_welded", m.welded},
                      {"points_removed", m.removedPoints},
                      {"overlay_triangles", m.overlayTriangles},
                      {"refused", m.refused}});
  }
  json times = json::object();
  for (int s = 0; s < kStageCount; ++s) {
    const std::optional<double> ms = report.ms.Get(static_cast<Stage>(s));
    // microseconds are as fine as a stage time means anything
    times[StageName(static_cast<Stage>(s))] = ms ? json(std::round(*ms * 1000.0) / 1000.0) : json(nullptr);
  }
  const Totals total = Total(report);
  const char* status = report.status == kOk ? "ok" : report.status == kRefused ? "refused" : "error";
  json object = {
      {"input", report.input},
      {"output", report.output},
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
      {"overlay_triangles", total.overlayTriangles},
      {"dropped_points", report.droppedPoints},
      {"dropped_lines", report.droppedLines},
      {"points_written", report.pointsWritten},
      {"triangles_written", report.trianglesWritten},
      {"meshes", meshes},
      {"warnings", report.warnings},
      {"time_ms", times},
  };
  // file names need not be UTF-8
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace modelopt::tool
