// The action pack module seen from the engine: its exports, its plug-in object, its catalogue,
// and the loader that takes its prototypes (and refuses what is not a pack of this engine).

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSet>
#include <QTemporaryDir>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#include "host/ActionLibrary.h"
#include "host/api/ActionItem.h"
#include "host/api/KestriloPluginInterface.h"
#include "host/api/SaveStream.h"
#include "host/api/XMLNode.h"
#include "plugin/ActionCatalogue.h"

namespace {

// Looks at one built module from three sides: through dlopen and its two exported functions,
// through the catalogue function linked into the test, and through ActionLibrary, the engine's
// loader. kEmptySaves holds the expected name, index and saved text of each action, and all three
// sides are measured against it. A second, foreign module gives the loader something to refuse.
// Some tests change environment variables or the current directory, which belong to the whole
// process, and put them back before they end.
const QString kModulePath =
    QStringLiteral(KESTRILO_BINARY_DIR "/libKestriloCPluginDefaultActions.so");
// The foreign module exports both functions, but by default its build key is not the engine's.
// KESTRILO_FOREIGN_VERIFICATION replaces its text, and KESTRILO_FOREIGN_INSTANCE decides whether
// it may be asked for its object.
const QString kForeignModulePath =
    QStringLiteral(KESTRILO_BINARY_DIR "/libkestrilo_foreign_module.so");

// Every action the pack provides, with the element its prototype saves: the always-written
// attributes only, at the base version. A provided action missing here fails the tests.
struct EmptySave {
  const char* typeName;
  // The position in kActionTypeNames, which is also the number that createAction() takes.
  int index;
  const char* element;
};
// The 26 rows cover the indexes 0 to 25 once each, but not in that order, so rows are looked up by
// name and the index is checked on its own. The text is compared byte for byte: doubled blanks,
// empty lines and the final newline all count.
constexpr EmptySave kEmptySaves[] = {
    {"Accumulator", 24, "<Accumulator version='2.14' colAcc=''/>\n"},
    {"AggregateOnColumns", 13, "<AggregateOnColumns version='2.08'>\n</AggregateOnColumns>\n"},
    {"TimeAggregate", 21,
     "<TimeAggregate version='3.31' timeWindows='' minTimeWindows='0'>\n <OutputVars>\n "
     "</OutputVars>\n</TimeAggregate>\n"},
    {"Join", 9,
     "<Join version='2.08' joinMode='0' keyA=''>\n<SlaveKeys><i/></SlaveKeys>\n<Prefixes><i/><i/>"
     "</Prefixes>\n</Join>\n"},
    {"FilterOnKey", 11, "<FilterOnKey version='2.08' slaveKey=''>\n  </FilterOnKey>\n"},
    {"InMemoryJoin", 23, "<InMemoryJoin version='2.08'  mainKey='' slaveKey=''/>\n"},
    {"ReplaceStrings", 6,
     "<ReplaceStrings version='2.08'>\n<Global>\n</Global><String>\n</String><RegExp>\n</RegExp>\n"
     "<Processing>\n</Processing></ReplaceStrings>\n"},
    {"ColumnRename", 7,
     "<ColumnRename version='3.87' mode='1'><before>\n</before><after>\n</after>\n"
     "<QuickRename></QuickRename>\n</ColumnRename>\n"},
    {"RegularExpressionTest", 14,
     "<RegularExpressionTest version='2.08' result='' regexp='^[0-9a-zA-Z\\-_\\.]+@[0-9a-zA-Z\\-]+"
     "\\.[0-9a-zA-Z\\-]+((\\.[0-9a-zA-Z]+)|)$' column=''/>\n"},
    {"ActionCRC", 17, "<ActionCRC version='2.08'>\n</ActionCRC>\n"},
    {"ActionMD5", 18, "<ActionMD5 version='2.08'>\n</ActionMD5>\n"},
    {"ListFiles", 25, "<ListFiles version='2.37'/>\n"},
    {"ReadSquareFiles", 12, "<ReadSquareFiles version='2.08' fileName='' widths='10,10,2'/>\n"},
    {"SelectColumns", 1, "<SelectColumns version='2.08' keep='1'>\n</SelectColumns>\n"},
    {"NaiveDeduplicate", 2, "<NaiveDeduplicate version='2.08'>\n\n</NaiveDeduplicate>\n"},
    {"Flatten", 3,
     "<Flatten version='2.08' category=''>\n <ToTranspose></ToTranspose>\n <ToKeep></ToKeep>\n"
     "</Flatten>\n"},
    {"Unflatten", 4,
     "<Unflatten version='2.08'>\n <common></common>\n <sets>\n </sets>\n</Unflatten>\n"},
    {"InsertKey", 5, "<InsertKey version='2.08' startCount='0' columnName='Key'/>\n"},
    {"Append", 8, "<Append version='2.08'>\n  </Append>\n"},
    {"Split", 19, "<Split version='2.08'>\n  \n</Split>\n"},
    {"SmoothenRows", 22, "<SmoothenRows version='2.08'>\n</SmoothenRows>\n"},
    {"TimeTravel", 20, "<TimeTravel version='2.08'>\n  \n</TimeTravel>\n"},
    {"PropagateDown", 16, "<PropagateDown version='2.16'/>\n"},
    {"MultiJoin", 10, "<MultiJoin version='2.08'>\n</MultiJoin>\n"},
    {"JoinInput", 0, "<JoinInput version='2.08' keyA=''/>\n"},
    {"IntervalJoin", 15,
     "<IntervalJoin version='2.08' mainLowKey='' slaveLowKey='' slaveHighKey=''/>\n"},
};

// The comparison is exact and minds the case; a name without a row gives null.
const EmptySave* expectedEmptySave(const QString& typeName) {
  for (const EmptySave& save : kEmptySaves)
    if (typeName == save.typeName) return &save;
  return nullptr;
}

QString savedElement(ActionItem* action) {
  SaveStream out;
  action->save(out, QString());
  return out.toQString();
}

using InstanceExport = QObject* (*)();
using VerificationExport = const char* (*)();

// The module opened directly, as QtCore's loader would, for the exports themselves.
class ModuleExports : public testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes a missing symbol fail here and not at some later call. RTLD_LOCAL keeps the
    // module's symbols to itself, which matters because the test program has the catalogue linked
    // in as well.
    handle_ = dlopen(QFile::encodeName(kModulePath).constData(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    instance_ = reinterpret_cast<InstanceExport>(dlsym(handle_, "qt_plugin_instance"));
    verification_ =
        reinterpret_cast<VerificationExport>(dlsym(handle_, "qt_plugin_query_verification_data"));
    ASSERT_NE(instance_, nullptr);
    ASSERT_NE(verification_, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT has stopped SetUp, hence the null checks. The object has
    // to go before dlclose(), because the code of its destructor lies in the module. If the test
    // never asked for the object, this call makes one and deletes it.
    if (instance_) delete instance_();  // the loader owns the plug-in object
    if (handle_) dlclose(handle_);
  }

  KestriloPluginInterface* pack() {
    // qt_metacast() returns the address of the interface part as void*, and that address is not
    // the QObject's own, so the cast must start from its result and not from object. The interface
    // is part of the plug-in object and dies with it.
    QObject* object = instance_();
    return static_cast<KestriloPluginInterface*>(object->qt_metacast(kPluginInterfaceId));
  }

  void* handle_ = nullptr;
  InstanceExport instance_ = nullptr;
  VerificationExport verification_ = nullptr;
};

// The key says Windows although the module is a shared object for this platform. The loader
// compares it as a fixed text, so it must stay exactly so.
TEST_F(ModuleExports, VerificationTextIsTheQtCore4Pattern) {
  EXPECT_STREQ(verification_(),
               "pattern=QT_PLUGIN_VERIFICATION_DATA\nversion=4.8.7\ndebug=false\n"
               "buildkey=Windows msvc release full-config");
  // Both sides are char pointers, so this compares addresses: the export returns the same text
  // each time, and the caller has nothing to free.
  EXPECT_EQ(verification_(), verification_());
}

TEST_F(ModuleExports, InstanceIsOneObjectUntilItsOwnerDeletesIt) {
  QObject* first = instance_();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(instance_(), first);
  // Marks the first object. The allocator may place the second at the same address, so the
  // pointers could not tell a new object from the old one, but the name can.
  first->setObjectName("first");

  // A QPointer turns null when its object is destroyed, which shows that the delete went through
  // before the export is asked again.
  QPointer<QObject> guard(first);
  delete first;
  ASSERT_TRUE(guard.isNull());
  QObject* second = instance_();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->objectName().isEmpty()) << "the deleted object came back";
  EXPECT_EQ(instance_(), second);
  EXPECT_STREQ(second->metaObject()->className(), "MyKestriloStdPlugins");
}

TEST_F(ModuleExports, MetaObjectDeclaresTheClassNameAndNothingElse) {
  const QMetaObject* meta = instance_()->metaObject();
  EXPECT_STREQ(meta->className(), "MyKestriloStdPlugins");
  EXPECT_EQ(meta->superClass(), &QObject::staticMetaObject);
  // In a QMetaObject the counts include what is inherited and the offsets are the inherited part
  // alone, so equal numbers mean that the class adds nothing. Constructors are not inherited, so
  // their count is compared with 0.
  EXPECT_EQ(meta->methodCount(), meta->methodOffset());
  EXPECT_EQ(meta->propertyCount(), meta->propertyOffset());
  EXPECT_EQ(meta->enumeratorCount(), meta->enumeratorOffset());
  EXPECT_EQ(meta->classInfoCount(), meta->classInfoOffset());
  EXPECT_EQ(meta->constructorCount(), 0);
}

TEST_F(ModuleExports, MetacastIsExactAndCaseSensitive) {
  QObject* object = instance_();
  void* const asObject = object;
  void* const asInterface = object->qt_metacast("KestriloPluginInterface/1.0");
  ASSERT_NE(asInterface, nullptr);
  // The two addresses must differ, or the table below could not tell an answer for the object from
  // one for the interface.
  EXPECT_NE(asInterface, asObject);

  // The interface answers to its class name and to its identifier with /1.0, and only to the whole
  // text: another case, a blank at either end or 1.00 gives null.
  enum Expect { kNull, kObject, kInterface };
  const struct {
    const char* name;
    Expect expect;
  } cases[] = {
      {nullptr, kNull},
      {"MyKestriloStdPlugins", kObject},
      {"KestriloPluginInterface", kInterface},
      {"KestriloPluginInterface/1.0", kInterface},
      {"QObject", kObject},  // answered by QObject
      {"", kNull},
      {"mykestrilostdplugins", kNull},
      {"MyKestriloStdPlugin", kNull},
      {"MyKestriloStdPluginsX", kNull},
      {"kestriloplugininterface/1.0", kNull},
      {"KestriloPluginInterface/1", kNull},
      {"KestriloPluginInterface/1.00", kNull},
      {"KestriloPluginInterface/1.0 ", kNull},
      {" KestriloPluginInterface", kNull},
      {"KestriloPluginInterface/2.0", kNull},
      {"QObject/1.0", kNull},
  };
  for (const auto& c : cases) {
    // A null name is one of the cases, and the trace needs a text to print for it.
    SCOPED_TRACE(c.name ? c.name : "(null)");
    void* expected = c.expect == kNull ? nullptr : c.expect == kObject ? asObject : asInterface;
    EXPECT_EQ(object->qt_metacast(c.name), expected);
  }
  // qobject_cast to an interface goes through qt_metacast() with the identifier declared for it,
  // so this ties the declaration in the header to the strings tested above.
  EXPECT_EQ(static_cast<void*>(qobject_cast<KestriloPluginInterface*>(object)), asInterface);
}

TEST_F(ModuleExports, InterfaceOperationsAnswerAsDeclared) {
  KestriloPluginInterface* p = pack();
  const double version = p->pluginVersion();
  const double expected = 3.88;
  // Compares the bytes of the two doubles. A version that had passed through a float on its way
  // would be close to 3.88 but not the same.
  EXPECT_EQ(std::memcmp(&version, &expected, sizeof version), 0) << version;
  EXPECT_EQ(p->nullQuery(), 0);
  // The last two are no valid addresses, so an operation that followed its argument, and did not
  // merely accept it, would most likely crash. The same three words go to the catalogue below.
  void* words[] = {nullptr, reinterpret_cast<void*>(1), reinterpret_cast<void*>(~uintptr_t{0})};
  for (void* word : words) {
    p->ignoreHostWords(word, word);
    EXPECT_EQ(p->nullQueryWithArgument(word), 0);
    XmlParseError error;
    XMLNode node = XMLNode::parseString("<Accumulator colAcc='x'/>", &error);
    EXPECT_EQ(p->releaseXmlNode(node, word, word), 0);
    EXPECT_EQ(node.getAttribute("colAcc"), "x");  // the call had its own copy
    // An empty node has to be accepted in the same way as one with content.
    EXPECT_EQ(p->releaseXmlNode(XMLNode::emptyNode(), word, word), 0);
  }
}

// --- the catalogue, through the module and linked in directly

struct Factory {
  const char* label;
  std::function<ActionItem*(int, void*)> create;
};

// Runs the same checks on createAction() in the module and on the function linked into the test,
// so the two cannot drift apart unnoticed.
class Catalogue : public ModuleExports {
 protected:
  std::vector<Factory> factories() {
    // The first lambda keeps this bare pointer, so a factory can be used only until TearDown
    // deletes the plug-in object.
    KestriloPluginInterface* p = pack();
    return {{"module", [p](int i, void* word) { return p->createAction(i, word); }},
            {"linked", [](int i, void*) { return createCatalogueAction(i); }}};
  }
};

TEST_F(Catalogue, IndexesOutsideTheTableGiveNull) {
  for (const Factory& factory : factories()) {
    // The valid indexes are 0 to 25, so -1 and 26 are the nearest misses. The extreme values would
    // show a range check that overflows or loses the sign.
    for (int index : {-1, 26, 27, 1000, INT_MAX, INT_MIN}) {
      SCOPED_TRACE(testing::Message() << factory.label << " index " << index);
      std::unique_ptr<ActionItem> action(factory.create(index, nullptr));
      EXPECT_EQ(action, nullptr);
    }
  }
}

TEST_F(Catalogue, EachIndexGivesItsActionWithEverySettingAtItsDefault) {
  void* words[] = {nullptr, reinterpret_cast<void*>(1), reinterpret_cast<void*>(~uintptr_t{0})};
  for (const Factory& factory : factories()) {
    QSet<QString> provided;
    for (int index = 0; index < kCatalogueSize; ++index) {
      for (void* word : words) {
        SCOPED_TRACE(testing::Message() << factory.label << " index " << index << " word " << word);
        std::unique_ptr<ActionItem> action(factory.create(index, word));
        // An index without an action is no failure at this point. The loop at the end reports each
        // expected name that never came up.
        if (!action) continue;
        const QString name = action->getTypeName();
        EXPECT_EQ(name, kActionTypeNames[index]);
        provided.insert(name);
        const EmptySave* save = expectedEmptySave(name);
        if (!save) {
          // Recorded and passed over, where an ASSERT would leave the remaining indexes untested.
          ADD_FAILURE() << "no expected empty save for " << name.toStdString();
          continue;
        }
        EXPECT_EQ(index, save->index);
        EXPECT_EQ(savedElement(action.get()), save->element);
        // The action serves as a prototype: newInstance() from an empty node must give another
        // action with the same name and the same defaults. The caller owns it, as it owns the
        // action itself.
        std::unique_ptr<ActionItem> instance(
            action->newInstance(XMLNode::emptyNode(), nullptr, word));
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(QString(instance->getTypeName()), name);
        EXPECT_EQ(savedElement(instance.get()), save->element);
      }
    }
    for (const EmptySave& save : kEmptySaves)
      EXPECT_TRUE(provided.contains(save.typeName)) << factory.label << " lacks " << save.typeName;
  }
}

TEST(CatalogueTable, NamesAreDistinctAndPresent) {
  QSet<QString> names;
  for (const char* name : kActionTypeNames) {
    ASSERT_NE(name, nullptr);
    EXPECT_GT(std::strlen(name), 0u);
    names.insert(name);
  }
  // The set drops duplicates, so 26 entries with one name repeated would give a size of 25.
  EXPECT_EQ(names.size(), kCatalogueSize);
  // Ties the enum to the table at its two ends, indexes 0 and 25. A name put in or taken out
  // between them would move ListFiles.
  EXPECT_STREQ(kActionTypeNames[static_cast<int>(ActionFactoryIndex::JoinInput)], "JoinInput");
  EXPECT_STREQ(kActionTypeNames[static_cast<int>(ActionFactoryIndex::ListFiles)], "ListFiles");
}

// --- the engine's loader

class EnvironmentVariable {
 public:
  // Only remembers the state of the variable; changing it is up to the test. qgetenv() gives an
  // empty array both for an unset variable and for an empty one, so had_ is kept to tell them
  // apart on the way back.
  explicit EnvironmentVariable(const char* name)
      : name_(name), had_(qEnvironmentVariableIsSet(name)), value_(qgetenv(name)) {}
  ~EnvironmentVariable() {
    if (had_)
      qputenv(name_, value_);
    else
      qunsetenv(name_);
  }
  // A copy would restore the variable a second time, perhaps after another test had set it.
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  bool had_;
  QByteArray value_;
};

TEST(ActionLibraryLoad, TakesThePrototypesOfTheRealModule) {
  ActionLibrary library;
  const Status status = library.loadModule(kModulePath);
  ASSERT_TRUE(status.isOk()) << status.message().toStdString();
  EXPECT_EQ(library.moduleVersion(), 3.88);
  // The sizes must agree because the loop below only finds entries without an expected row, not
  // rows without an entry.
  ASSERT_EQ(library.entries().size(), std::size(kEmptySaves));
  for (const ActionLibrary::Entry& entry : library.entries()) {
    SCOPED_TRACE(entry.typeName.toStdString());
    const EmptySave* save = expectedEmptySave(entry.typeName);
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(entry.index, save->index);
    // The lookup returns the very object in the entry, not a new one.
    EXPECT_EQ(library.prototype(entry.typeName), entry.prototype);
    EXPECT_EQ(savedElement(entry.prototype), save->element);
  }
  // Names are matched with their case, and an unknown or empty name gives null.
  EXPECT_EQ(library.prototype("accumulator"), nullptr);
  EXPECT_EQ(library.prototype(""), nullptr);
  EXPECT_EQ(library.prototype("NoSuchAction"), nullptr);
}

TEST(ActionLibraryLoad, ARelativePathIsTheFileInTheCurrentDirectory) {
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(KESTRILO_BINARY_DIR));
  ActionLibrary library;
  const Status beside = library.loadModule("libKestriloCPluginDefaultActions.so");
  // A library the loader's search path knows, but not present here.
  const Status searched = library.loadModule("libz.so.1");
  // The directory is put back before the results are checked, so a failed check cannot leave the
  // rest of the process in another one.
  QDir::setCurrent(previous);
  EXPECT_TRUE(beside.isOk()) << beside.message().toStdString();
  EXPECT_FALSE(searched.isOk());
  EXPECT_TRUE(searched.message().contains("no such file")) << searched.message().toStdString();
}

TEST(ActionLibraryLoad, LibrariesSharingTheModuleUnloadCleanly) {
  auto first = std::make_unique<ActionLibrary>();
  auto second = std::make_unique<ActionLibrary>();
  ASSERT_TRUE(first->loadModule(kModulePath).isOk());
  ASSERT_TRUE(second->loadModule(kModulePath).isOk());
  ASSERT_TRUE(second->loadModule(kModulePath).isOk());
  // Loading the module again adds its prototypes a second time and does not replace the first
  // ones, so 26 entries become 52.
  EXPECT_EQ(second->entries().size(), 2 * first->entries().size());
  // The system counts the handles on a shared object, so the code stays mapped while second still
  // holds its own.
  first.reset();
  // The survivor's prototypes still work once the other library has closed its handle.
  for (const ActionLibrary::Entry& entry : second->entries())
    EXPECT_EQ(savedElement(entry.prototype), expectedEmptySave(entry.typeName)->element);
}

TEST(ActionLibraryLoad, RefusesWhatIsNotAPackOfThisEngine) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString textFile = dir.filePath("notes.so");
  {
    // The inner block closes the file, so its text is on disk before the loader looks at it.
    QFile file(textFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is not a shared object\n");
  }
  const QString emptyFile = dir.filePath("empty.so");
  {
    QFile file(emptyFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  // zlib is linked into the test, and dladdr() tells from the address of one of its functions
  // which file it was loaded from. That gives a real shared object without the plug-in exports.
  Dl_info zlib{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &zlib), 0);
  const QString sharedObjectWithoutExports = QString::fromLocal8Bit(zlib.dli_fname);

  const struct {
    const char* label;
    QString path;
    QString detail;
  } cases[] = {
      {"missing file", dir.filePath("absent.so"), "no such file"},
      {"directory", dir.path(), "not a file"},
      {"text file", textFile, "not a loadable shared object"},
      {"empty file", emptyFile, "not a loadable shared object"},
      {"no exports", sharedObjectWithoutExports,
       "does not export qt_plugin_query_verification_data and qt_plugin_instance"},
      {"foreign build key", kForeignModulePath,
       "built with key 'Linux g++-4 release full-config'; expected 'Windows msvc release "
       "full-config'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ActionLibrary library;
    const Status status = library.loadModule(c.path);
    ASSERT_FALSE(status.isOk());
    EXPECT_TRUE(status.message().contains(c.path)) << status.message().toStdString();
    EXPECT_TRUE(status.message().contains(c.detail)) << status.message().toStdString();
    // A refused module leaves nothing half done: a library that was new still has no entries and
    // version 0.0.
    EXPECT_TRUE(library.entries().empty());
    EXPECT_EQ(library.moduleVersion(), 0.0);
  }
}

TEST(ActionLibraryLoad, ChecksTheVerificationTextBeforeAskingForTheInstance) {
  EnvironmentVariable savedText("KESTRILO_FOREIGN_VERIFICATION");
  EnvironmentVariable savedInstance("KESTRILO_FOREIGN_INSTANCE");
  qunsetenv("KESTRILO_FOREIGN_INSTANCE");  // the fixture aborts if asked for its instance
  // The key has to match from the first character to the last and in case, so a word added behind
  // it is refused like a wrong one. "(null)" makes the fixture return no text at all, which has
  // its own message, unlike an empty text.
  const struct {
    const char* label;
    const char* text;
    const char* detail;
  } cases[] = {
      {"no text", "(null)", "has no verification text"},
      {"empty text", "", "no pattern line"},
      {"no pattern line", "version=4.8.7\nbuildkey=Windows msvc release full-config",
       "no pattern line"},
      {"pattern in other case",
       "pattern=qt_plugin_verification_data\nbuildkey=Windows msvc release full-config",
       "no pattern line"},
      {"no build key", "pattern=QT_PLUGIN_VERIFICATION_DATA\nversion=4.8.7", "has no build key"},
      {"empty key", "pattern=QT_PLUGIN_VERIFICATION_DATA\nbuildkey=", "built with key ''"},
      {"key in other case",
       "pattern=QT_PLUGIN_VERIFICATION_DATA\nbuildkey=windows msvc release full-config",
       "built with key 'windows msvc release full-config'"},
      {"key with more after it",
       "pattern=QT_PLUGIN_VERIFICATION_DATA\nbuildkey=Windows msvc release full-config debug",
       "built with key 'Windows msvc release full-config debug'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    qputenv("KESTRILO_FOREIGN_VERIFICATION", c.text);
    ActionLibrary library;
    const Status status = library.loadModule(kForeignModulePath);
    ASSERT_FALSE(status.isOk());
    EXPECT_TRUE(status.message().contains(kForeignModulePath)) << status.message().toStdString();
    EXPECT_TRUE(status.message().contains(c.detail)) << status.message().toStdString();
  }

  // The right text, in the order the pack writes it or not, lets the loader go on.
  qputenv("KESTRILO_FOREIGN_INSTANCE", "1");
  for (const char* text : {"pattern=QT_PLUGIN_VERIFICATION_DATA\nversion=4.8.7\ndebug=false\n"
                           "buildkey=Windows msvc release full-config",
                           "buildkey=Windows msvc release full-config\n"
                           "pattern=QT_PLUGIN_VERIFICATION_DATA"}) {
    SCOPED_TRACE(text);
    qputenv("KESTRILO_FOREIGN_VERIFICATION", text);
    ActionLibrary library;
    const Status status = library.loadModule(kForeignModulePath);
    ASSERT_FALSE(status.isOk());
    EXPECT_TRUE(status.message().contains("gave no plug-in object"))
        << status.message().toStdString();
  }
}

TEST(ActionLibraryLoad, AFailedLoadKeepsWhatWasLoaded) {
  ActionLibrary library;
  ASSERT_TRUE(library.loadModule(kModulePath).isOk());
  const size_t loaded = library.entries().size();
  // The foreign module is refused for its key. The 26 entries and the version 3.88 must stay, and
  // not fall back to the empty state of a new library.
  EXPECT_FALSE(library.loadModule(kForeignModulePath).isOk());
  EXPECT_EQ(library.entries().size(), loaded);
  EXPECT_EQ(library.moduleVersion(), 3.88);
}

TEST(ActionLibraryPath, EnvironmentThenBesideTheExecutable) {
  EnvironmentVariable saved("KESTRILO_PLUGIN");
  qputenv("KESTRILO_PLUGIN", "/elsewhere/pack.so");
  // The path is given back as written, although no such file is there; finding that out is left to
  // the load.
  EXPECT_EQ(ActionLibrary::defaultModulePath(), "/elsewhere/pack.so");

  // Test binaries are built beside the module.
  qunsetenv("KESTRILO_PLUGIN");
  // Canonical paths resolve links and relative parts, so this compares the files and not how their
  // names are spelled.
  EXPECT_EQ(QFileInfo(ActionLibrary::defaultModulePath()).canonicalFilePath(),
            QFileInfo(kModulePath).canonicalFilePath());
  // A variable that is set but empty counts as not set.
  qputenv("KESTRILO_PLUGIN", "");
  EXPECT_EQ(QFileInfo(ActionLibrary::defaultModulePath()).canonicalFilePath(),
            QFileInfo(kModulePath).canonicalFilePath());
}

// A box the engine adds itself, with an older name.
class RenamedBox : public ActionItem {
 public:
  // The counter belongs to the test and must outlive the box, whose destructor adds 1 to it.
  explicit RenamedBox(int* deleted)
      : ActionItem(XMLNode::emptyNode(), nullptr), deleted_(deleted) {}
  ~RenamedBox() override { ++*deleted_; }
  const char* getTypeName() override { return "RenamedBox"; }
  QStringList getAlternativeNames() override { return {"defaultactions.renamedbox"}; }
  void save(SaveStream&, QString) override {}
  bool initCompute() override { return false; }
  bool endCompute() override { return false; }
  void resetCompute() override {}
  // A new box shares the counter, so the deletion of any instance would be counted with that of
  // the prototype.
  ActionItem* newInstance(XMLNode, GlobalParameters*, void*) override {
    return new RenamedBox(deleted_);
  }

 private:
  int* deleted_;
};

TEST(ActionLibraryPrototypes, AddedPrototypesAreFoundByEveryNameAndOwned) {
  int deleted = 0;
  {
    ActionLibrary library;
    auto* box = new RenamedBox(&deleted);
    // The index -1 lies outside the catalogue and marks a prototype that did not come from a
    // module. The library takes over the box, so the test must not delete it.
    library.addPrototype(-1, box);
    // A null prototype is left out without an error; the size of 1 below shows it.
    library.addPrototype(-1, nullptr);
    ASSERT_EQ(library.entries().size(), 1u);
    EXPECT_EQ(library.entries()[0].typeName, "RenamedBox");
    EXPECT_EQ(library.entries()[0].index, -1);
    EXPECT_EQ(library.prototype("RenamedBox"), box);
    EXPECT_EQ(library.prototype("defaultactions.renamedbox"), box);
    // Alternative names are matched with their case too.
    EXPECT_EQ(library.prototype("DefaultActions.RenamedBox"), nullptr);
  }
  // Two names lead to the same box, but the library must delete it once: 0 would be a leak and 2 a
  // double delete.
  EXPECT_EQ(deleted, 1);
}

}  // namespace
