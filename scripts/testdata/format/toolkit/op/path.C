namespace toolkit::op {
int  Path( int v ){return v;}
}  // namespace toolkit::op
