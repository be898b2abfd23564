#pragma once
// The connection records. For now the kind of a connection's engine, which the role check reads;
// the records of connections and their settings sets join it here.

#include <boost/describe.hpp>

namespace vexa::models {

//! What kind of source an engine serves; travels as its name ("xmla_proxy").
enum class ConnectionKind {
    sql,         //!< a database server; the default kind of an engine
    local,       //!< files, database files and the local analytic context
    xmla_proxy,  //!< a remote XMLA server, also reached through the pass-through
    xmla,        //!< a BI platform served to OLAP clients through an OLAP backend
};
BOOST_DESCRIBE_ENUM(ConnectionKind, sql, local, xmla_proxy, xmla)

}  // namespace vexa::models
