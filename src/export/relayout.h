#pragma once
// The layout of an export folder: an export keeps the layout it was made
// with (recorded in its state) unless --relayout moves its files into the
// one asked for. Moving renames only, never downloads, never replaces a
// file, never follows a link, and records each file's new path right after
// its rename, so a run killed half way leaves every record true or mendable.
//
// Thread contract: call from one thread, before the run's workers start,
// with the folder locked.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "export/export_options.h"
#include "export/export_state.h"

namespace lumbrin::exporter {

inline constexpr const char* kLayoutKey = "layout";

// Gets a line for the user (without "\n"): what was moved, kept or failed.
using Notes = std::function<void(const std::string&)>;

[[nodiscard]] const char* LayoutName(Layout layout);

// The layout the state records; for a state from before it was recorded,
// the one its recorded paths all show; empty when neither tells.
[[nodiscard]] std::optional<Layout> RecordedLayout(ExportState& state);

struct LayoutChoice {
  Layout layout = Layout::Flat;  // the layout the run saves new pictures in
  bool failed = false;           // the state could not be written; a note told why
};

// Settles the layout of a run: the recorded one is kept (with a note) when another is asked without
// options.relayout, unless nothing is saved yet; with it, the recorded files are moved into the asked one
// first. With `write` false (a run that writes nothing), nothing is moved or recorded.
[[nodiscard]] LayoutChoice SettleLayout(ExportState& state, const std::filesystem::path& folder,
                                        const ExportOptions& options, const Notes& note, bool write);

}  // namespace lumbrin::exporter
