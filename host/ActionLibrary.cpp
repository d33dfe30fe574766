/*
 * Loads action packs from shared objects and finds their prototypes by name. loadModule opens a
 * file, checks its exports and verification text, asks the plug-in for a prototype at each
 * catalogue index, and stores prototypes and handle after the last check has passed, so a failed
 * load adds neither. The library owns both, and its destructor deletes the prototypes before it
 * closes the modules.
 */
#include "host/ActionLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStringList>
#include <utility>

#include "host/api/ActionItem.h"
#include "host/api/KestriloPluginInterface.h"

namespace {

constexpr char kModuleFileName[] = "libKestriloCPluginDefaultActions.so";
constexpr char kPatternLine[] = "pattern=QT_PLUGIN_VERIFICATION_DATA";
constexpr char kBuildKeyField[] = "buildkey=";
constexpr char kBuildKey[] = "Windows msvc release full-config";

using InstanceExport = QObject* (*)();
using VerificationExport = const char* (*)();

// dlerror gives null when no error is pending, and reading it clears the error, so call this
// directly after the dl call that failed.
QString lastDlError() {
  const char* text = dlerror();
  return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
}

// Closes a module handle on every path out of loadModule that does not keep it.
class ModuleHandle {
 public:
  explicit ModuleHandle(void* handle) : handle_(handle) {}
  ~ModuleHandle() {
    if (handle_) dlclose(handle_);
  }
  ModuleHandle(const ModuleHandle&) = delete;
  ModuleHandle& operator=(const ModuleHandle&) = delete;
  void* get() const { return handle_; }
  // Gives up ownership: the stored handle becomes null and the destructor no longer closes it.
  void* release() { return std::exchange(handle_, nullptr); }

 private:
  void* handle_;
};

void* findExport(void* handle, const char* name) {
  // Drops any earlier error, so that a later dlerror speaks of this lookup.
  dlerror();
  return dlsym(handle, name);
}

// Checks the text QtCore 4's loader reads: a pattern line and the build key of the engine.
Status checkVerification(const QString& path, const char* text) {
  if (!text)
    return Status::error(
        QString("'%1' is not an action pack: it has no verification text").arg(path));
  const QList<QByteArray> lines = QByteArray(text).split('\n');
  // The pattern has to be a whole line; one with extra characters, such as a trailing carriage
  // return, does not match.
  if (!lines.contains(kPatternLine))
    return Status::error(
        QString("'%1' is not an action pack: its verification text has no pattern line").arg(path));
  QByteArray key;
  bool keyFound = false;
  for (const QByteArray& line : lines) {
    if (line.startsWith(kBuildKeyField)) {
      // sizeof counts the terminating null: 10 - 1 = 9 characters are skipped, the length of
      // 'buildkey='.
      key = line.mid(int(sizeof(kBuildKeyField)) - 1);
      keyFound = true;
      // The first build key line decides, even when others follow.
      break;
    }
  }
  if (!keyFound)
    return Status::error(
        QString("action pack '%1' has no build key; expected '%2'").arg(path, kBuildKey));
  if (key != kBuildKey)
    return Status::error(QString("action pack '%1' was built with key '%2'; expected '%3'")
                             .arg(path, QString::fromLatin1(key), kBuildKey));
  return Status::ok();
}

QString runningExecutableDir() {
  QByteArray target(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", target.data(), target.size());
  // readlink adds no terminator and cuts a long path without an error, so a result that fills the
  // whole buffer is treated as a failure.
  if (length <= 0 || length >= target.size()) return QString();
  target.truncate(int(length));
  return QFileInfo(QString::fromLocal8Bit(target)).absolutePath();
}

}  // namespace

ActionLibrary::ActionLibrary() = default;

ActionLibrary::~ActionLibrary() {
  // Prototypes first: their code lives in the modules.
  for (Entry& entry : entries_) delete entry.prototype;
  entries_.clear();
  // Modules close in the reverse of their loading order.
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) dlclose(*it);
}

Status ActionLibrary::loadModule(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists())
    return Status::error(QString("cannot load action pack '%1': no such file").arg(path));
  if (!info.isFile())
    return Status::error(QString("cannot load action pack '%1': not a file").arg(path));

  // A name without a slash would make dlopen search the library path instead.
  const QByteArray file = QFile::encodeName(info.absoluteFilePath());
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the pack's symbols from resolving those of modules loaded later.
  ModuleHandle module(dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL));
  if (!module.get())
    return Status::error(QString("cannot load action pack '%1': not a loadable shared object (%2)")
                             .arg(path, lastDlError()));

  auto instance = reinterpret_cast<InstanceExport>(findExport(module.get(), "qt_plugin_instance"));
  auto verification = reinterpret_cast<VerificationExport>(
      findExport(module.get(), "qt_plugin_query_verification_data"));
  if (!instance || !verification) {
    QStringList missing;
    if (!verification) missing << "qt_plugin_query_verification_data";
    if (!instance) missing << "qt_plugin_instance";
    return Status::error(QString("'%1' is not an action pack: it does not export %2")
                             .arg(path, missing.join(" and ")));
  }
  // This comes before instance() so that a pack with another build key is refused before its
  // plug-in object is made.
  if (Status checked = checkVerification(path, verification()); !checked) return checked;

  QObject* object = instance();
  if (!object) return Status::error(QString("action pack '%1' gave no plug-in object").arg(path));
  // qt_metacast looks the interface up by its id and returns an untyped pointer already adjusted
  // to that interface, or null, which is why a static_cast is enough.
  auto* pack = static_cast<KestriloPluginInterface*>(object->qt_metacast(kPluginInterfaceId));
  if (!pack) {
    delete object;
    return Status::error(
        QString("the plug-in object of '%1' does not implement %2").arg(path, kPluginInterfaceId));
  }

  // Kept apart from entries_ until the loop ends: an error at a later index can then delete what
  // this pack made without touching packs loaded earlier.
  std::vector<Entry> made;
  for (int index = 0; index < kCatalogueSize; ++index) {
    ActionItem* prototype = pack->createAction(index, nullptr);
    // A null leaves a gap in the catalogue, so each entry carries its index rather than relying on
    // its position.
    if (!prototype) continue;
    const char* name = prototype->getTypeName();
    if (!name || !*name) {
      delete prototype;
      for (Entry& entry : made) delete entry.prototype;
      delete object;
      return Status::error(QString("action pack '%1': the action at index %2 has no type name")
                               .arg(path)
                               .arg(index));
    }
    made.push_back({index, QString::fromLatin1(name), prototype});
  }
  moduleVersion_ = pack->pluginVersion();
  // The engine needs the plug-in object only to make the prototypes; as its owner it deletes
  // it now, so nothing of it outlives the module.
  delete object;

  entries_.insert(entries_.end(), made.begin(), made.end());
  modules_.push_back(module.release());
  return Status::ok();
}

QString ActionLibrary::defaultModulePath() {
  const QByteArray fromEnvironment = qgetenv("KESTRILO_PLUGIN");
  // A path from the environment is returned without looking at the disk; loadModule reports it if
  // the file does not exist.
  if (!fromEnvironment.isEmpty()) return QString::fromLocal8Bit(fromEnvironment);

  // Beside the executable, then the build tree's layout: a tool one folder below the build
  // directory, or a run from the source root. When none exists, the first names the failure.
  QStringList candidates;
  const QString exeDir = runningExecutableDir();
  if (!exeDir.isEmpty()) {
    const QDir dir(exeDir);
    // For an executable in build/tools these are build/tools and then build.
    candidates << dir.filePath(kModuleFileName) << dir.filePath(QString("../") + kModuleFileName);
  }
  candidates << QDir::current().filePath(QString("build/") + kModuleFileName);
  for (const QString& candidate : candidates)
    if (QFileInfo(candidate).isFile()) return QDir::cleanPath(candidate);
  // The list has at least the build/ candidate added above, so first() is valid even when the
  // executable's folder is unknown.
  return QDir::cleanPath(candidates.first());
}

ActionItem* ActionLibrary::prototype(const QString& name) const {
  for (const Entry& entry : entries_)
    if (entry.typeName == name) return entry.prototype;
  // A second pass, so that an alternative name cannot hide another entry's own type name. Within a
  // pass, the entry added first wins.
  for (const Entry& entry : entries_)
    if (entry.prototype->getAlternativeNames().contains(name)) return entry.prototype;
  return nullptr;
}

// Takes ownership: the destructor deletes the prototype like those from modules, so it must come
// from new and the caller must not delete it.
void ActionLibrary::addPrototype(int index, ActionItem* prototype) {
  if (!prototype) return;
  const char* name = prototype->getTypeName();
  entries_.push_back({index, QString::fromLatin1(name ? name : ""), prototype});
}
