/*
 * Builds, once per process, the table of the service's own settings with a label, a value type and
 * a write flag for each. Every row goes through one helper, which asks the settings module for the
 * flag, so no row states it by hand. Row order matters: the choices of the log level are attached
 * afterwards by position.
 */
#include "app/user_settings.hpp"

#include "vexa_config.hpp"

namespace vexa::app {

using models::OptionValueType;
using models::UserOption;

namespace {

// Which settings the user may change is the settings module's to say.
UserOption setting(const char* name, const char* display_name, OptionValueType type) {
    UserOption option;
    option.name = name;
    option.display_name = display_name;
    option.value_type = type;
    option.user_write = is_user_writable(name);
    return option;
}

}  // namespace

const std::vector<UserOption>& user_options() {
    // The lambda runs on the first call only, and concurrent first callers wait until it has
    // finished.
    static const std::vector<UserOption> table = [] {
        using T = OptionValueType;
        std::vector<UserOption> out{
            setting("port", "Порт на котором работает сервис", T::int_),
            setting("logfile", "Имя файла журнала", T::show_file),
            setting("state_db", "Имя файла для хранения настроек и метаданных", T::file_path),
            setting("have_default_password", "Наличие пароля по умолчанию для импорта/экспорта",
                    T::bool_),
            setting("query_max_rows", "Максимальное количество строк возвращаемых одним запросом",
                    T::int_),
            setting("meta_query_size", "Количество строк используемых для определения типа данных",
                    T::int_),
            setting("preview_size", "Количество строк возвращаемых при предпросмотре", T::int_),
            setting(
                "log_level",
                "Уровень логирования. Требуется перезапуск прокси чтобы изменения подействовали",
                T::choice),
            setting("vaz_on_disk", "Сохранять промежуточные данные на диск", T::bool_),
        };
        // Index 7 is log_level, counting port as 0. A row added or removed above it must shift
        // this index, or the choices land on another setting.
        out[7].options = util::JsonObject{{"debug", "debug"}, {"info", "info"}, {"error", "error"}};
        return out;
    }();
    return table;
}

}  // namespace vexa::app
