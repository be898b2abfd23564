/*
 * Builds the fixed list of settings the service describes to its users: name, Russian caption,
 * value type and whether a user may write it. A lambda fills the list on the first call and later
 * calls return a reference to that same constant vector.
 */
#include "models/user_settings.hpp"

namespace vexa::models {

namespace {

UserOption setting(const char* name, const char* display_name, OptionValueType type,
                   bool user_write) {
    UserOption option;
    option.name = name;
    option.display_name = display_name;
    option.value_type = type;
    option.user_write = user_write;
    return option;
}

}  // namespace

const std::vector<UserOption>& user_options() {
    // Initialisation of a function-local static is thread-safe, so concurrent first callers wait
    // for one finished table, and the returned reference stays valid until static destruction.
    static const std::vector<UserOption> table = [] {
        using T = OptionValueType;
        std::vector<UserOption> out{
            setting("port", "Порт на котором работает сервис", T::int_, false),
            setting("logfile", "Имя файла журнала", T::show_file, false),
            setting("state_db", "Имя файла для хранения настроек и метаданных", T::file_path,
                    false),
            setting("have_default_password", "Наличие пароля по умолчанию для импорта/экспорта",
                    T::bool_, false),
            setting("query_max_rows", "Максимальное количество строк возвращаемых одним запросом",
                    T::int_, true),
            setting("meta_query_size", "Количество строк используемых для определения типа данных",
                    T::int_, true),
            setting("preview_size", "Количество строк возвращаемых при предпросмотре", T::int_,
                    true),
            setting(
                "log_level",
                "Уровень логирования. Требуется перезапуск прокси чтобы изменения подействовали",
                T::choice, true),
            setting("vaz_on_disk", "Сохранять промежуточные данные на диск", T::bool_, true),
        };
        // Row 7, counted from zero, is log_level. The index is positional, so a row inserted above
        // it would hand these choices to another setting unless the number moves too.
        out[7].options = util::JsonObject{{"debug", "debug"}, {"info", "info"}, {"error", "error"}};
        return out;
    }();
    return table;
}

}  // namespace vexa::models
