/*
 * Builds the adapter by moving each argument that it shares or copies into a const member, so
 * nothing can be reassigned later; the emitter is a plain pointer that the adapter does not own.
 */
#include "internal/adapter/flatpak/adapter.h"

#include <utility>

namespace flatpak {

Adapter::Adapter(storeapi::Scope scope, port::OperationEmitter* emitter,
                 std::shared_ptr<appstream::FlatpakIndex> index, std::shared_ptr<flathub::Stats> stats,
                 Options options)
    : scope_(std::move(scope)),
      emitter_(emitter),
      index_(std::move(index)),
      stats_(std::move(stats)),
      options_(std::move(options)) {}

// Gives up the adapter's share of the index and the statistics; the emitter is left alone.
Adapter::~Adapter() = default;

std::unique_ptr<Adapter> New(storeapi::Scope scope, port::OperationEmitter* emitter,
                             std::shared_ptr<appstream::FlatpakIndex> index, std::shared_ptr<flathub::Stats> stats,
                             Options options) {
  return std::make_unique<Adapter>(std::move(scope), emitter, std::move(index), std::move(stats),
                                   std::move(options));
}

}  // namespace flatpak
