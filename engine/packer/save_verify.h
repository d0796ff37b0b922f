// Verification of a packed save without a GPU: the manifest is one this engine reads,
// the safetensors files hold exactly what it accounts for, every tensor kept as it is
// has its recorded SHA-256, and every pack decodes to the weights whose SHA-256 the
// manifest records.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "packer/checkpoint.h"
#include "packer/json.h"
#include "packer/lib_error.h"
#include "packer/save_driver.h"
#include "packer/weights_config.h"

namespace pelk {

// The leading decimal digits of a text as a number and the rest; found is false when
// there is no digit or the number passes 64 bits.
struct VersionPart {
  bool found = false;
  uint64_t value = 0;
  std::string_view rest;
};
VersionPart version_number(std::string_view text);

// MAJOR.MINOR[.PATCH] followed by anything; none when the text is not a version.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
std::optional<Version> parse_version(std::string_view text);

// One pack of the manifest, verified: the number of its "tensors" entries.
Result<uint64_t, LibError> verify_pack(std::string_view name, const JsonValue& entry, const Checkpoint& checkpoint,
                                       bool old_format);

// Every pack verified on `threads` scoped threads; the packed tensors checked, or the
// first failure in manifest order (its index in `failed_at`, when given).
Result<uint64_t, LibError> check_packs_in_parallel(const std::vector<std::pair<std::string, const JsonValue*>>& packs,
                                                   size_t threads, const Checkpoint& checkpoint, bool old_format,
                                                   size_t* failed_at = nullptr);

// The checks of the verify command on a save directory, without its report: nothing when the
// save is intact, else the failure and the file at fault (empty when no one file is).
struct SaveFault {
  std::string file;
  std::string message;
};
std::optional<SaveFault> check_save_dir(const std::string& dir, size_t threads);

// The CPUs the process may use; 8 when that cannot be told.
size_t verify_threads();

// The snapshot directory of a model name in the local Hub cache, or the lookup's error.
using SnapshotDirLookup = std::function<Result<std::string, std::string>(std::string_view model)>;

// Where the source a save records is on this machine: its folder (`local` when it is named by a
// folder rather than found in the Hub cache), or none and why not, in the verdict's words.
struct SourceFound {
  std::string dir;
  bool local = false;
  std::string why_not;
};
using SourceLookup =
    std::function<SourceFound(const std::string& repo, const std::optional<std::string>& revision)>;

// What the model's family makes of the plan of the model in a directory, for a layout (the
// family readers live with the weights layer, which supplies this).
using FamilyPlanOf = std::function<FamilyPlan(const std::string& dir, Layout layout)>;

// What the runners make of a save's own files before they load a weight (config.json judged as
// run judges it, the tokenizer and the chat template loaded): nothing when run takes them, else
// run's refusal in its words (the engine's command line, above this layer, supplies it).
using RunReadsCheck = std::function<std::optional<std::string>(const std::string& dir)>;

// A key given twice in one object of pelk.json, anywhere in it: its readers would each take one.
std::optional<std::string> repeated_key_fault(const JsonValue& manifest);

// The verify command: positionals[1] is MODEL. Summary and verdict go to `out`, the
// failure and warnings to `err`. 0 for an intact save, 1 otherwise. The save's source, when
// this machine has it at the revision the save records, is held to the save through the plan the
// save was packed by.
uint32_t verify_save(const std::vector<std::string>& positionals, const SnapshotDirLookup& lookup,
                     const SourceLookup& find_source, const FamilyPlanOf& family_of, const RunReadsCheck& run_reads,
                     std::ostream& out, std::ostream& err);

}  // namespace pelk
