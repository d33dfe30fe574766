// The module's two entry points, the pair QtCore 4's plug-in export facility produces for one
// plug-in class, and what the module releases when it unloads.

#include <QPointer>
#include <memory>
#include <mutex>
#include <new>

#include "plugin/MyKestriloStdPlugins.h"

namespace {

// What QtCore 4's loader reads before it asks for the instance; the engine checks the pattern
// line and the build key.
constexpr char kVerificationData[] =
    "pattern=QT_PLUGIN_VERIFICATION_DATA\n"
    "version=4.8.7\n"
    "debug=false\n"
    "buildkey=Windows msvc release full-config";

// Frees the run-time libraries the file layer loads on first need (RAR decoder, threads) and
// marks them as not loaded. The file layer loads none yet; its release call belongs here.
void releaseFileLayerLibraries() {}

// Runs when the module unloads. The guarded pointer to the plug-in object is a function-local
// static built later, so it is released before this runs, without deleting the object.
struct ModuleUnload {
  ModuleUnload() = default;
  ModuleUnload(const ModuleUnload&) = delete;
  ModuleUnload& operator=(const ModuleUnload&) = delete;
  ~ModuleUnload() { releaseFileLayerLibraries(); }
};
ModuleUnload moduleUnload;

}  // namespace

// The one plug-in object: the same object on every call until its owner deletes it, then a
// new one. Null only when memory runs out.
extern "C" Q_DECL_EXPORT QObject* qt_plugin_instance() {
  static std::mutex mutex;
  static QPointer<QObject> instance;
  std::lock_guard<std::mutex> lock(mutex);
  try {
    if (!instance) {
      auto object = std::make_unique<MyKestriloStdPlugins>();
      instance = object.get();
      object.release();
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return instance.data();
}

extern "C" Q_DECL_EXPORT const char* qt_plugin_query_verification_data() {
  return kVerificationData;
}
