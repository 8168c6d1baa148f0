// Keeps the model-file maker's object library non-empty while writers are added to it.
namespace morvel_maker_anchor {
int anchor = 0;
}
