import java.sql.DriverManager;
import java.util.List;
import org.olap4j.CellSet;
import org.olap4j.CellSetAxis;
import org.olap4j.OlapConnection;
import org.olap4j.OlapDatabaseMetaData;
import org.olap4j.OlapException;
import org.olap4j.OlapStatement;
import org.olap4j.Position;
import org.olap4j.mdx.IdentifierNode;
import org.olap4j.metadata.Catalog;
import org.olap4j.metadata.Cube;
import org.olap4j.metadata.Database;
import org.olap4j.metadata.Dimension;
import org.olap4j.metadata.Hierarchy;
import org.olap4j.metadata.Level;
import org.olap4j.metadata.Measure;
import org.olap4j.metadata.Member;
import org.olap4j.metadata.Schema;

/**
 * A real XMLA client for the tests: olap4j's XMLA driver connected to the URL given first, doing
 * what the command after it names, one result per line on standard output:
 *
 *   walk              database, catalog, schema, cube, dimension, hierarchy, level and measure
 *                     lines, each "kind<TAB>name" (unique names from cube level down)
 *   lookup MEMBER     "member<TAB>unique name" of Cube.lookupMember, or "member<TAB>(none)"
 *   members LEVEL     "member<TAB>unique name" for each member of the level of that unique name
 *   execute MDX       the statement's cell set: "axis<TAB>ordinal" per axis, then per position
 *                     "position<TAB>axis<TAB>index" and its members' "<TAB>unique name|caption";
 *                     then "cell<TAB>ordinal<TAB>value" per cell ("(null)" for none)
 *
 * The commands work on the first cube of the first schema. A failure prints "error<TAB>" and the
 * exception with its causes, one "cause<TAB>" line each, and exits with status 2; a wrong call
 * exits with status 64. Tests add commands here as they need them.
 */
public final class XmlaHarness {
    private XmlaHarness() {}

    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.out.println("usage: XmlaHarness URL walk | lookup MEMBER | members LEVEL");
            System.exit(64);
        }
        Class.forName("org.olap4j.driver.xmla.XmlaOlap4jDriver");
        try (java.sql.Connection jdbc = DriverManager.getConnection(args[0])) {
            OlapConnection connection = (OlapConnection) jdbc;
            switch (args[1]) {
                case "walk":
                    walk(connection);
                    break;
                case "lookup":
                    lookup(firstCube(connection), args[2]);
                    break;
                case "members":
                    members(firstCube(connection), args[2]);
                    break;
                case "execute":
                    execute(connection, args[2]);
                    break;
                default:
                    System.out.println("unknown command " + args[1]);
                    System.exit(64);
            }
        } catch (Exception e) {
            System.out.println("error\t" + e);
            for (Throwable cause = e.getCause(); cause != null; cause = cause.getCause()) {
                System.out.println("cause\t" + cause);
            }
            System.out.flush();
            System.exit(2);
        }
        System.out.flush();
    }

    static void line(String kind, String name) {
        System.out.println(kind + "\t" + name);
    }

    static void walk(OlapConnection connection) throws OlapException {
        for (Database database : connection.getOlapDatabases()) {
            line("database", database.getName());
            for (Catalog catalog : database.getCatalogs()) {
                line("catalog", catalog.getName());
                for (Schema schema : catalog.getSchemas()) {
                    line("schema", schema.getName());
                    for (Cube cube : schema.getCubes()) {
                        line("cube", cube.getName());
                        for (Dimension dimension : cube.getDimensions()) {
                            line("dimension", dimension.getUniqueName());
                            for (Hierarchy hierarchy : dimension.getHierarchies()) {
                                line("hierarchy", hierarchy.getUniqueName());
                                for (Level level : hierarchy.getLevels()) {
                                    line("level", level.getUniqueName());
                                }
                            }
                        }
                        for (Measure measure : cube.getMeasures()) {
                            line("measure", measure.getUniqueName());
                        }
                    }
                }
            }
        }
    }

    static Cube firstCube(OlapConnection connection) throws OlapException {
        return connection.getOlapSchema().getCubes().get(0);
    }

    static void lookup(Cube cube, String uniqueName) throws OlapException {
        Member member =
            cube.lookupMember(IdentifierNode.parseIdentifier(uniqueName).getSegmentList());
        line("member", member == null ? "(none)" : member.getUniqueName());
    }

    /**
     * The level of that unique name under its own dimension: the driver also lists the
     * hierarchies of other dimensions under each dimension, and a level found under the measures
     * dimension would answer the measures as its members.
     */
    static Level findLevel(Cube cube, String uniqueName) {
        for (Dimension dimension : cube.getDimensions()) {
            if (!uniqueName.startsWith(dimension.getUniqueName() + ".")) continue;
            for (Hierarchy hierarchy : dimension.getHierarchies()) {
                for (Level level : hierarchy.getLevels()) {
                    if (level.getUniqueName().equals(uniqueName)) return level;
                }
            }
        }
        throw new IllegalArgumentException("no level " + uniqueName);
    }

    static void members(Cube cube, String levelName) throws OlapException {
        List<Member> members = findLevel(cube, levelName).getMembers();
        for (Member member : members) line("member", member.getUniqueName());
    }

    static void execute(OlapConnection connection, String mdx) throws Exception {
        OlapStatement statement = connection.createStatement();
        CellSet cells = statement.executeOlapQuery(mdx);
        int count = 1;
        for (CellSetAxis axis : cells.getAxes()) {
            int ordinal = axis.getAxisOrdinal().axisOrdinal();
            line("axis", Integer.toString(ordinal));
            for (Position position : axis.getPositions()) {
                StringBuilder text = new StringBuilder();
                text.append(ordinal).append('\t').append(position.getOrdinal());
                for (Member member : position.getMembers()) {
                    text.append('\t').append(member.getUniqueName()).append('|')
                        .append(member.getCaption());
                }
                line("position", text.toString());
            }
            count *= axis.getPositionCount();
        }
        for (int ordinal = 0; ordinal < count; ++ordinal) {
            Object value = cells.getCell(ordinal).getValue();
            line("cell", ordinal + "\t" + (value == null ? "(null)" : value.toString()));
        }
    }
}
